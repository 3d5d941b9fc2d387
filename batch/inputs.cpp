/*
 * Turns the command line's paths into batch entries. A file is kept as given. A folder is listed,
 * and with recursion its subfolders too, into its image files sorted by path; an unreadable or
 * imageless folder becomes a refused entry. absolute_key gives each path an absolute, lexically
 * normal form. InputFiles records the inputs by that key and by device and inode. in_shard splits
 * entries among machines by a hash of the path string.
 */
#include "batch/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Whether lexical normalisation leaves `path` as it is: no "." or ".."
// component and no doubled slash.
bool is_plain(const std::string& path) {
  // Walks the parts between slashes. A leading slash gives an empty first part, allowed because
  // start is 0. An inner empty part, as in "a//b", fails. A trailing slash, as in "a/", leaves an
  // empty last part at the end and still passes.
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == ".." || (part.empty() && start > 0 && end < path.size())) {
      return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool is_image_name(const fs::path& path) {
  static const std::set<std::string> extensions = {
      ".jpg", ".jpeg", ".jpe", ".png", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".pbm",
      ".pgm", ".ppm",  ".pnm", ".pxm", ".jp2", ".sr",  ".ras", ".hdr",  ".pic",  ".exr"};
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string name = path.filename().string();
  const auto ends_with = [&](const std::string& end) {
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  // Hidden names include the temporaries of a write that was cut short.
  const bool own_output = ends_with("_resize.jpg") || ends_with("_annotated.jpg");
  return extensions.count(extension) && !own_output && name[0] != '.';
}

// Adds the folder's image files, and with `recursive` those of its visible
// subfolders, to `entries`; a folder that cannot be listed becomes an entry
// saying why.
void scan(const fs::path& folder, bool recursive, std::vector<BatchInput>& entries) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::vector<fs::path> subfolders;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::error_code kind;
    // is_directory follows links, so the is_symlink test keeps linked folders out of the descent.
    // A link to a regular image file is still listed.
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      if (recursive && path.filename().string()[0] != '.') subfolders.push_back(path);
    } else if (it->is_regular_file(kind) && is_image_name(path)) {
      entries.push_back({path.string(), false, Status::kOk, ""});
    }
  }
  // Files listed before the error stay in `entries`, with the folder's refusal beside them; its
  // subfolders are not visited.
  if (error) {
    entries.push_back({folder.string(), true, Status::kFolderNotReadable, error.message()});
    return;
  }
  for (const fs::path& sub : subfolders) scan(sub, recursive, entries);
}

}  // namespace

std::vector<BatchInput> expand_path(const std::string& path, bool recursive) {
  std::error_code error;
  // A path that is not a folder, including one that does not exist or cannot be checked, passes on
  // unrefused as one entry.
  if (!fs::is_directory(path, error)) return {{path, false, Status::kOk, ""}};
  std::vector<BatchInput> entries;
  scan(path, recursive, entries);
  std::sort(entries.begin(), entries.end(),
            [](const BatchInput& a, const BatchInput& b) { return a.path < b.path; });
  if (entries.empty()) return {{path, true, Status::kNoImagesInFolder, ""}};
  return entries;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool in_shard(const std::string& path, int shard, int count) {
  // `shard` is 1-based: with count 4, a hash leaving remainder 2 puts the path in shard 3. The
  // path is hashed as written, so "a.jpg" and "./a.jpg" may land in different shards.
  return fnv1a(path) % static_cast<uint64_t>(count) == static_cast<uint64_t>(shard - 1);
}

// The batch never changes its working directory, so it is asked for once;
// and most paths need no normalising. Reading a million-photo list, the two
// took over a third of the time.
std::string absolute_key(const std::string& path) {
  static const fs::path working_directory = fs::current_path();
  static const std::string prefix =
      working_directory.string() + (working_directory.string() == "/" ? "" : "/");
  // With working directory "/w": "a/b.jpg" is plain and becomes "/w/a/b.jpg" by concatenation;
  // "./a/../b.jpg" is normalised to "/w/b.jpg".
  if (!is_plain(path)) return (working_directory / path).lexically_normal().string();
  return !path.empty() && path[0] == '/' ? path : prefix + path;
}

void InputFiles::add(const std::string& path) {
  paths.insert(absolute_key(path));
  struct stat info;
  // stat follows links, so a hard or symbolic link to the same file matches by device and inode; a
  // file that does not exist yet is known only by its key.
  if (::stat(path.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
}

bool InputFiles::has(const std::string& path, const std::string& key) const {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && files.count({info.st_dev, info.st_ino})) return true;
  return paths.count(key) > 0;
}

std::vector<std::vector<BatchInput>> expand_paths(const std::vector<std::string>& paths,
                                                  bool recursive, InputFiles& inputs) {
  std::vector<std::vector<BatchInput>> expanded;
  for (const std::string& path : paths) {
    expanded.push_back(path == "-" ? std::vector<BatchInput>{} : expand_path(path, recursive));
    for (const BatchInput& input : expanded.back()) {
      if (!input.refused) inputs.add(input.path);
    }
  }
  return expanded;
}
