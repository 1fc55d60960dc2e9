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
constexpr int kDeprecated = 15;
constexpr int kNotImplemented = 17;
constexpr int kNullPointer = 20;
constexpr int kIdOutOfRange = 21;
constexpr int kUlongOverflow = 23;
constexpr int kNameNotFound = 26;
constexpr int kPathNotFound = 28;
constexpr int kBinaryAlchemyNotAvailable = 29;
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
constexpr int kResolutionsDontMatch = 76;
constexpr int kResolutionXDontMatch = 77;
constexpr int kResolutionYDontMatch = 78;
constexpr int kResolutionXYDontMatch = 80;
constexpr int kBitDepthsDontMatch = 81;
constexpr int kObstacleNotHalf = 82;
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
constexpr int kUnsupportedParticleShape = 141;
constexpr int kInstanceNull = 142;
constexpr int kInstanceInvalid = 143;
constexpr int kIslandCountMismatch = 144;
constexpr int kVertexCountMismatch = 145;
constexpr int kTooManyPoints = 146;
constexpr int kTooManyVertices = 147;
constexpr int kTooManyTriangles = 148;
constexpr int kTooManyCorners = 149;
constexpr int kNoParticleIds = 150;
constexpr int kCurveInvalid = 151;
constexpr int kCurveTooFewPoints = 152;
constexpr int kUserDataEmptyName = 153;
constexpr int kUserDataUnknownType = 154;
constexpr int kUserDataNameConflict = 155;
constexpr int kUserDataNameTooLong = 156;
constexpr int kUserDataNameNotFound = 157;
constexpr int kCellSizeNotPositive = 158;
constexpr int kCellSizeMismatch = 159;
constexpr int kGridResolutionMismatch = 161;
constexpr int kBitDepthMismatch = 162;
constexpr int kGridPlacementMismatch = 163;
constexpr int kOpenVdbNotAvailable = 169;

// The particle polygonizer's refusals and warnings beyond its array checks
// (CheckAndFix and BuildGeometry; the sentences name the setting).
// Particles whose fields reach past the coordinate limit of the resolution,
// and liquid filaments that would add too many samples.
constexpr int kPolygonizerTooFar = 275;
constexpr int kPolygonizerTooManyFilamentSamples = 276;
// A setting that is not a finite number: the resolution, then by group.
constexpr int kPolygonizerResolution = 277;
constexpr int kPolygonizerSurfacingNotFinite = 278;
constexpr int kPolygonizerRegionNotFinite = 279;
constexpr int kPolygonizerDenoiseNotFinite = 280;
constexpr int kPolygonizerAnisotropyNotFinite = 281;
constexpr int kPolygonizerFinishingNotFinite = 282;
constexpr int kPolygonizerStreakDefaultNotFinite = 283;
// Motion streaks stretched past what a build can lay out, or sampled past
// their cap.
constexpr int kPolygonizerStreaksTooLong = 284;
constexpr int kPolygonizerTooManyStreakSamples = 285;
// Warnings: a setting cut to its bound.
constexpr int kPolygonizerTileSizeCut = 286;
constexpr int kPolygonizerTileBorderCut = 287;
constexpr int kPolygonizerBlurIterationsCut = 288;
constexpr int kPolygonizerSmoothPassesCut = 289;
// Filament samples, streak steps and box drawings no build can make, and
// particles the anisotropy stretched past what can be tiled.
constexpr int kPolygonizerFilamentSamplesTooLarge = 290;
constexpr int kPolygonizerStreaksTooSparse = 291;
constexpr int kPolygonizerBoxRayAxis = 292;
constexpr int kPolygonizerStretchedTooFar = 293;
// Warnings: the anisotropy scaling off, neighbour counts and PCA normal
// passes cut to their bounds, the tile cut to what a thread's grids hold.
constexpr int kPolygonizerScalingOff = 294;
constexpr int kPolygonizerNeighboursCut = 295;
constexpr int kPolygonizerPcaNormalPassesCut = 296;
constexpr int kPolygonizerTileGridsCut = 297;
// Builds that would run for hours or pass the memory: filament samples, or
// particles and streaks, whose drawing and tiles pass the work bound, and
// a resolution whose tiles and mesh pass the memory there is.
constexpr int kPolygonizerFilamentsTooMuchWork = 298;
constexpr int kPolygonizerTooMuchWork = 299;
constexpr int kPolygonizerTooMuchMemory = 300;
// A resolution whose cells are too fine for the particles' radii (their
// fields would span more tiles than a build lays out); the smoothing
// iterations of the PCA normals cut to their bound (a warning); a field that
// a motion streak stretches over more tiles than the tile octree may make.
constexpr int kPolygonizerResolutionTooFine = 301;
constexpr int kPolygonizerPcaNormalSmoothingCut = 302;
constexpr int kPolygonizerTooManyTiles = 303;

}  // namespace ksverr
