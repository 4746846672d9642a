// tools/check/data_check.h: the checks of one data file against its data file line.
// A fixed-length file: header, every record slot up to the logical end, active_count, and the
// delete chain, which must visit exactly the deleted slots. A variable-length file: header, the
// areas from the first mark up to the logical end, and its free-space index, whose entries must
// be exactly the free areas and whose nodes exactly the 0xFBFB areas.
#pragma once

#include "files/engine.h"
#include "param/commands.h"
#include "tools/check/data_file.h"
#include "tools/check/report.h"

namespace qv::check {

// What the checks of the data file's indexes need to know about it.
struct DataVerdict {
  bool opened = false;
  // The rebuild rescans the file (unfinished update, old stamp, changed record length) or finds
  // it compacted, and so re-creates all of its indexes on its own.
  bool rebuild_recreates_indexes = false;
  // Every run of the rebuild stops on the file (damaged marks, a record cut off, unreadable
  // bytes, nodes larger than the pool's): another run alone repairs nothing.
  bool every_run_stops = false;
};

// Checks the data file of `line`, opened through `data` (left open with its layout set for the
// index checks), and fills `report`, its advice naming `commands`. Reads only; uses e.os and
// compare_keys.
// REQUIRES: the engine is started (node_sectors set).
DataVerdict check_data_file(Engine& e, const DataLine& line, const Commands& commands,
                            DataFile& data, FileReport& report);

}  // namespace qv::check
