// files/error_codes.h: every error code and fatal number of the system, by symbolic name.
// Codes are plain 16-bit integers; 0 means no error. Fatal numbers go to fatal_error() and end
// the program at once (exit status 0), nothing closed or written back.
#pragma once

#include <cstdint>

namespace qv {

using Status = std::int16_t;

// Two separate sets of numbers: Status codes, which functions return and the error setters record,
// and int fatal numbers, which fatal_error prints before it ends the program. The sets do not
// overlap, since the codes stop at 159 and the fatal numbers start at 206.
inline constexpr Status kOk = 0;
inline constexpr Status DUPLICATE_KEY_ERR = 2;
inline constexpr Status NO_ENGINE_MEMORY_ERR = 10;
inline constexpr Status BAD_START_VALUES_ERR = 11;
// open_file also gives this for a name too long to store, before it takes a handle.
inline constexpr Status OPEN_FAILED_ERR = 12;
inline constexpr Status BAD_FILE_TYPE_ERR = 13;
// At open, the update flag is neither clean nor compacted, or a file that is not an index claims
// members. The compacted flag is tested earlier and gets its own code.
inline constexpr Status HEADER_STATE_ERR = 14;
inline constexpr Status COMPACTED_FILE_ERR = 15;
inline constexpr Status CREATE_FAILED_ERR = 16;
// create_index_file finds this out by trying to open the name first; success means the file
// exists.
inline constexpr Status FILE_EXISTS_ERR = 18;
// Fewer than three keys fit a branch node. This is tested before the key length: with 512-byte
// nodes and an uncompressed 200-byte key, 498 / 204 gives 2, so the result is 20 and not 45.
inline constexpr Status KMIN_ERR = 20;
// Members take the slots after their host, so in a table of 10 a host at 8 with 2 members is
// refused: 8 + 2 reaches 10.
inline constexpr Status FILE_NUMBER_RANGE_ERR = 22;
inline constexpr Status MEMBER_ERR = 23;
inline constexpr Status CLOSE_FAILED_ERR = 24;
inline constexpr Status BLOCK_STATE_ERR = 26;
inline constexpr Status ZERO_POSITION_ERR = 28;
inline constexpr Status RECORD_AT_ZERO_ERR = 29;
inline constexpr Status BEYOND_END_ERR = 30;
inline constexpr Status NO_BUFFER_ERR = 33;
inline constexpr Status SEEK_FAILED_ERR = 35;
inline constexpr Status READ_FAILED_ERR = 36;
inline constexpr Status WRITE_FAILED_ERR = 37;
inline constexpr Status REOPEN_FAILED_ERR = 38;
inline constexpr Status FILE_TOO_LARGE_ERR = 39;
// Only a node size above the pool's is refused at open; a smaller one passes.
inline constexpr Status NODE_SIZE_ERR = 40;
inline constexpr Status VERSION_ERR = 43;
inline constexpr Status KEY_LENGTH_ERR = 45;
// Also returned by define_member when the member is already defined.
inline constexpr Status FILE_NUMBER_IN_USE_ERR = 46;
inline constexpr Status NOT_STARTED_ERR = 47;
inline constexpr Status FILE_TYPE_ERR = 48;
inline constexpr Status REOPEN_AFTER_EXTEND_ERR = 49;
inline constexpr Status KEY_TYPE_ERR = 52;
inline constexpr Status READ_ONLY_ERR = 54;
// Another run over the same parameter file holds its lock (rebuild/run_lock.h).
inline constexpr Status RUN_IN_PROGRESS_ERR = 101;
inline constexpr Status PARAMETER_FILE_ERR = 102;
inline constexpr Status START_LINE_ERR = 103;
inline constexpr Status TOO_MANY_FILES_ERR = 104;
inline constexpr Status DATA_LINE_ERR = 106;
inline constexpr Status TOO_MANY_KEYS_ERR = 107;
inline constexpr Status MEMBER_KEY_NUMBER_ERR = 108;
inline constexpr Status TOO_MANY_SEGMENTS_ERR = 109;
inline constexpr Status SEGMENT_LINE_ERR = 110;
inline constexpr Status INDEX_LINE_ERR = 111;
inline constexpr Status SEGMENT_LENGTH_ERR = 115;
inline constexpr Status MEMBER_LINE_ERR = 117;
inline constexpr Status NO_RECORD_BUFFER_ERR = 120;
inline constexpr Status NO_WORK_AREA_ERR = 121;
inline constexpr Status FILE_FORMAT_ERR = 122;
inline constexpr Status BAD_MARK_ERR = 123;
inline constexpr Status ALREADY_STARTED_ERR = 125;
inline constexpr Status RECORD_TOO_LONG_ERR = 153;
inline constexpr Status EMPTY_RECORD_ERR = 154;
inline constexpr Status NOT_A_RECORD_ERR = 158;
inline constexpr Status MARK_AT_ZERO_ERR = 159;

// Fatal numbers: inconsistencies the engine cannot survive.
inline constexpr int kFatalDirtyNodeOfCleanFile = 206;
inline constexpr int kFatalChildOfFormat0Leaf = 209;
inline constexpr int kFatalUnknownKeyType = 210;
inline constexpr int kFatalNegativeKeyCount = 216;
inline constexpr int kFatalEmptyBranch = 218;
inline constexpr int kFatalZeroLink = 219;
inline constexpr int kFatalBadBlockStatus = 222;
inline constexpr int kFatalUndefinedSegmentMode = 226;
inline constexpr int kFatalMergeNotFree = 228;
inline constexpr int kFatalWriteMemberMismatch = 230;
inline constexpr int kFatalReadMemberMismatch = 231;
inline constexpr int kFatalEntryOutsideNode = 232;
inline constexpr int kFatalCountsExceedKey = 233;
inline constexpr int kFatalStoreNotPlaced = 235;
inline constexpr int kFatalSuccessorShrink = 236;
// Offset 0 holds the host header and a root of 0 means an empty index, so no node can lie there.
inline constexpr int kFatalNodeAtZero = 237;
inline constexpr int kFatalTooDeep = 240;

}  // namespace qv
