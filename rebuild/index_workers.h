// rebuild/index_workers.h: index builds beside the main thread.
//
// The indexes of one data file are separate files built from the same records. When the data
// file was rescanned (so every one of them is re-created and loaded) and their names cannot
// stand for one file, they are built at the same time, each in an engine of its own (its own
// file table, its node pool of the parameter file's size, its own work area and record buffer)
// on a platform of its own. Each build's console text is printed in the parameter file's order,
// byte for byte as the builds one after another print it: the build whose turn it is prints
// straight through, the others hold their text until their turn comes. At the first build that
// fails, the text ends with its own; builds after it may have run to their end (their files are
// then complete and sound), and the run stops as it would have.
//
// Otherwise the builds run one after another, still each in an engine of its own on a worker
// platform, so that the memory budget is the same for every run: a fresh engine starts from
// what every index step starts from (every file closed).
//
// What engines of their own change: nothing in the files. A node's body past its entries is
// zeros, whichever buffer held it before, so builds in engines of their own leave every byte as
// one engine building them one after another does (QVAULT_REBUILD_WORKERS, cli/main.cc).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "param/index_group.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Where the index builds of a run get their platforms.
class IndexWorkerPlatforms {
 public:
  virtual ~IndexWorkerPlatforms() = default;
  // How many index builds may run at once; below 1 every build runs in the run's own engine.
  virtual int workers() const = 0;
  // The files and heap of one worker, whose caches take `part` of `whole` parts of the memory
  // budget (the workers that run at once share it); nullptr when none can be had. `node_size` is
  // that of every node the worker's builds write (the run's), which its caches may fit their
  // blocks to. Called on the main thread; the platform is used by one thread at a time.
  virtual std::unique_ptr<Platform> make(std::size_t part, std::size_t whole,
                                         std::size_t node_size) = 0;
  // Starts a thread of the builds running `body`; throws std::system_error when none can be
  // started, as std::thread does (the builds then run on the threads already started, or in
  // turn on the main thread).
  virtual std::thread start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
  }
};

// Builds every job of `group` (the index lines of data file `data`), in workers' engines when
// `workers` gives any, else in `e`. Returns 0 when every job succeeded: `e`'s blocks of the
// group's files and `r`'s names and flags are then as the builds one by one in `e` leave them.
// Otherwise the first failing job's code, with rebuild_error set in `e`. A job that ends the
// program (a fatal stop) ends it here, after its own text and the text of the jobs before it.
// The workers' own failures end in a verdict: a worker or thread that cannot be had leaves its
// builds to the others, or to `e` one after another (the output and files of a run without
// workers); a build that runs out of the C++ heap midway cannot be run again and returns
// NO_ENGINE_MEMORY_ERR (10) with its index file's number. The threads are joined on every path.
[[nodiscard]] Status run_index_jobs(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                                    const IndexGroup& group, IndexWorkerPlatforms* workers);

}  // namespace qv
