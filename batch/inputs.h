// Which photos a batch analyses, in which order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

// One entry of the batch: a photo, or an entry that gets a result line of
// its own without analysis (a folder that held no images or could not be
// read, a line of standard input that names no file).
struct BatchInput {
  std::string path;
  bool refused = false;  // not analysed: its line has `refusal` as its status
  Status refusal = Status::kOk;
  std::string message;  // what the refusal's line says beside it
};

// A file stands for itself; a folder for its image files sorted by path
// (with `recursive`, those of its subfolders too), less hidden names (and
// hidden subfolders) and the "_resize.jpg" and "_annotated.jpg" images that
// earlier runs wrote there. A folder, or subfolder, that cannot be read is
// an entry of its own with the system's reason.
std::vector<BatchInput> expand_path(const std::string& path, bool recursive);

// Whether `path` belongs to part `shard` (1-based) of `count`. Decided by a
// hash of the path alone, so that machines that each see the same list, or
// the same stream, agree without talking to each other.
bool in_shard(const std::string& path, int shard, int count);

uint64_t fnv1a(const std::string& text);

// `path` made absolute against the working directory, as the process found
// it at the first call, and lexically normal: the key by which the batch
// tells the files it reads and writes apart.
std::string absolute_key(const std::string& path);

// The run's own inputs, by path and, where the file exists, by device and
// inode: no output may replace one of them.
struct InputFiles {
  std::set<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> files;

  void add(const std::string& path);
  // `path` is one of them; `key` is its absolute_key.
  bool has(const std::string& path, const std::string& key) const;
};

// Each of `paths` expanded as expand_path does ("-", standard input, to
// nothing yet), its photos added to `inputs`.
std::vector<std::vector<BatchInput>> expand_paths(const std::vector<std::string>& paths,
                                                  bool recursive, InputFiles& inputs);
