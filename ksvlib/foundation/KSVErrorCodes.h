#pragma once
// Names for the error codes the library returns; the texts are in
// KSVTools::GetErrorDescription. Codes stay plain ints, as the API returns them.

namespace ksverr {

constexpr int kUnknown = -1;  // "unknown error.": an internal inconsistency
constexpr int kInvalidState = 6;
constexpr int kIllegalParameter = 7;
constexpr int kIllegalCombination = 8;
constexpr int kMemory = 10;
constexpr int kUnsupportedDataType = 16;
constexpr int kNullPointer = 20;
constexpr int kIdOutOfRange = 21;
constexpr int kPathNotFound = 28;
constexpr int kCannotFindFile = 45;
constexpr int kUnsupportedFileSize = 46;
constexpr int kReadError = 47;
constexpr int kUnknownFileFormat = 50;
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
constexpr int kCurveInvalid = 151;
constexpr int kCurveTooFewPoints = 152;
constexpr int kUserDataEmptyName = 153;
constexpr int kUserDataUnknownType = 154;
constexpr int kUserDataNameConflict = 155;
constexpr int kUserDataNameTooLong = 156;
constexpr int kUserDataNameNotFound = 157;
constexpr int kBitDepthMismatch = 162;

}  // namespace ksverr
