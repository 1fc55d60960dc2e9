#pragma once
// Names for the error codes the library returns; the texts are in
// KSVTools::GetErrorDescription. Codes stay plain ints, as the API returns them.

namespace ksverr {

constexpr int kInvalidState = 6;
constexpr int kIllegalParameter = 7;
constexpr int kIllegalCombination = 8;
constexpr int kMemory = 10;
constexpr int kUnsupportedDataType = 16;
constexpr int kNotImplemented = 17;
constexpr int kNullPointer = 20;
constexpr int kIdOutOfRange = 21;
constexpr int kNameNotFound = 26;
constexpr int kPathNotFound = 28;
constexpr int kCannotOpenFile = 30;
constexpr int kCannotWriteFile = 31;
constexpr int kNotInPlace = 42;
constexpr int kMissingChunks = 44;
constexpr int kCannotFindFile = 45;
constexpr int kUnsupportedFileSize = 46;
constexpr int kReadError = 47;
constexpr int kWriteError = 48;
constexpr int kSeekError = 49;
constexpr int kUnknownFileFormat = 50;
constexpr int kUnknownExtension = 51;
constexpr int kUnsupportedFileFormat = 53;
constexpr int kFormatNotImplemented = 54;
constexpr int kUnsupportedBitDepth = 55;
constexpr int kExrNotSupported = 57;
constexpr int kImageNotSavable = 58;
constexpr int kSgiSavePrepare = 59;
constexpr int kSgiSaveOpen = 60;
constexpr int kSgiSaveMemory = 61;
constexpr int kSgiSaveWrite = 62;
constexpr int kTgaSavePrepare = 63;
constexpr int kTgaSaveOpen = 64;
constexpr int kTgaSaveWrite = 66;
constexpr int kPicSavePrepare = 67;
constexpr int kPicSaveOpen = 68;
constexpr int kPicSaveWrite = 70;
constexpr int kResolutionXMismatch = 77;
constexpr int kResolutionYMismatch = 78;
constexpr int kResolutionXYMismatch = 80;
constexpr int kResolutionXNotOkay = 84;
constexpr int kResolutionYNotOkay = 85;
constexpr int kDynFailed = 87;
constexpr int kDynEdges = 97;
constexpr int kDynVertAdjEdgeNum = 98;
constexpr int kDynVertAdjEdgeArr = 99;
constexpr int kDynEdgeAdjPolyNum = 100;
constexpr int kDynEdgeAdjPolyArr = 101;
constexpr int kDynVertAdjVertNum = 102;
constexpr int kDynVertAdjVertArr = 103;
constexpr int kDynVertAdjPolyNum = 104;
constexpr int kDynVertAdjPolyArr = 105;
constexpr int kDynVertAvrgDist = 106;
constexpr int kDynNumVertI = 110;
constexpr int kDynVertIID = 111;
constexpr int kDynPolyNodeFlags = 115;
constexpr int kDynPolyVIndOffset = 116;
constexpr int kDynPolyFlags = 118;
constexpr int kDynPolyAreas = 119;
constexpr int kDynPolyCenters = 120;
constexpr int kDynPolyNrm = 121;
constexpr int kDynVertNrm = 122;
constexpr int kDynVertUvw = 123;
constexpr int kDynVertCol = 124;
constexpr int kLoadOpen = 127;
constexpr int kLoadMemory = 128;
constexpr int kLoadRead = 129;
constexpr int kSaveInvalidGeometry = 132;
constexpr int kSaveOpen = 133;
constexpr int kSaveWrite = 135;
constexpr int kIllegalPolygons = 137;
constexpr int kCorruptPolygons = 138;
constexpr int kIslandCountMismatch = 144;
constexpr int kVertexCountMismatch = 145;
constexpr int kTooManyPoints = 146;
constexpr int kTooManyVertices = 147;
constexpr int kTooManyTriangles = 148;
constexpr int kTooManyCorners = 149;
constexpr int kNoParticleIds = 150;
constexpr int kBitDepthMismatch = 162;

}  // namespace ksverr
