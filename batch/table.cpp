/*
 * Keeps the batch table in a file, so an interrupted run can be taken up again. claim_table opens
 * and flock-locks the file and refuses anything that is not a table. open_table then starts fresh
 * or resumes. Fresh: it records the run's options in PATH.options, truncates, and writes the
 * header. Resume on a non-empty table: it compares the recorded options and reads each whole
 * line's key into Table::done, along with whole_size. A resumed table is not cut or written until
 * finish_table, reached through append_line or at the end, truncates it to whole_size. Old and new
 * lines are matched by a hash of their path field.
 */
#include "batch/table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include "analysis/json_result.h"
#include "base/data_files.h"
#include "batch/result_line.h"

namespace fs = std::filesystem;

namespace {

// Keys are compared only between lines read and paths hashed in this same process. Equal text
// gives an equal key, but two different paths can collide.
uint64_t key_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The status field is exactly "ok", or any text that begins "ERROR: ".
bool is_status(std::string_view text) { return text == "ok" || starts_with(text, "ERROR: "); }

// The key of one whole result line (without its line feed), or false when
// it is no line faceprobe-batch writes.
bool key_of_line(std::string_view line, OutputFormat format, uint64_t& key) {
  if (format == OutputFormat::kTsv) {
    // As many fields as the header names.
    static const auto columns_tabs = std::count(kTsvHeader.begin(), kTsvHeader.end(), '\t');
    const auto tabs = std::count(line.begin(), line.end(), '\t');
    const size_t first = line.find('\t');
    // When the line has no tab, `first` is npos. The tab-count test fails first and
    // short-circuits, so that npos is never used.
    if (tabs != columns_tabs ||
        !is_status(line.substr(first + 1, line.find('\t', first + 1) - first - 1))) {
      return false;
    }
    // The raw escaped path field, the same text line_key hashes for a TSV table.
    key = key_of(line.substr(0, first));
    return true;
  }
  // {"path":"..."[,"path_base64":"..."],"status":"...",...}: a quote inside
  // a JSON string is escaped, so the first ,"status": ends the path fields.
  const size_t status = line.find(",\"status\":\"");
  // starts_with is tested first, so back() is never reached on an empty line.
  if (!starts_with(line, "{\"path\":\"") || line.back() != '}' ||
      status == std::string_view::npos ||
      !(starts_with(line.substr(status + 11), "ok\"") ||
        starts_with(line.substr(status + 11), "ERROR: "))) {
    return false;
  }
  // The key is the text before ,"status": such as {"path":"a.jpg" which matches line_key's
  // {"path":"a.jpg"} without its closing brace.
  key = key_of(line.substr(0, status));
  return true;
}

// Whether the file at `fd` is a table faceprobe-batch wrote: empty, or its
// first line the TSV header row or a result line of either format.
bool holds_table(int fd) {
  // At most the first MiB is read. pread leaves the file offset at 0 for read_lines. A first line
  // longer than this has no line feed in the buffer and is refused.
  std::string first(1 << 20, '\0');
  const ssize_t n = ::pread(fd, first.data(), first.size(), 0);
  // An empty file counts as a table. A read error does not.
  if (n <= 0) return n == 0;
  first.resize(static_cast<size_t>(n));
  const size_t end = first.find('\n');
  if (end == std::string::npos) return false;
  const std::string_view line = std::string_view(first).substr(0, end);
  uint64_t key = 0;
  // The header is compared without its trailing line feed.
  return line == std::string_view(kTsvHeader).substr(0, kTsvHeader.size() - 1) ||
         key_of_line(line, OutputFormat::kTsv, key) || key_of_line(line, OutputFormat::kJsonl, key);
}

// " (pid N)": the process that holds the lock on the file `info` describes,
// as /proc/locks names it; "" when it cannot tell.
std::string lock_holder(const struct stat& info) {
  // The device as two hex numbers, then the inode in decimal, the form claim_table's stat data is
  // matched against.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:123456 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    // Only FLOCK entries are considered, since claim_table locks with flock. Lines with fewer than
    // six fields are skipped. An unreadable /proc/locks or no match gives "".
    if (fields >> number >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
        where == file) {
      return " (pid " + pid + ")";
    }
  }
  return "";
}

// Reads errno now, so it must be called straight after the call that failed.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Checks one whole line (`number`, from 1) of the table and keeps its key.
bool take_line(std::string_view line, size_t number, const BatchOptions& options, Table& table,
               std::string& error) {
  uint64_t key = 0;
  bool fine;
  if (number == 1 && options.format == OutputFormat::kTsv && options.header) {
    fine = line == std::string_view(kTsvHeader).substr(0, kTsvHeader.size() - 1);
  } else if ((fine = !line.empty() && key_of_line(line, options.format, key))) {
    table.done.push_back(key);
  }
  if (!fine) {
    error = table.path + " line " + std::to_string(number) + " is no line of faceprobe-batch's " +
            (options.format == OutputFormat::kTsv ? "TSV" : "JSONL") + " table";
  }
  return fine;
}

// Reads the whole lines of the table at `fd`, a block at a time, into
// `table`; false with a message naming the first that is not
// faceprobe-batch's.
bool read_lines(int fd, const BatchOptions& options, Table& table, std::string& error) {
  // `text` carries the unterminated rest of the previous block, so a line split across two reads
  // is checked whole.
  std::string text;  // a block, after what was left of the block before
  std::vector<char> block(1 << 20);
  size_t number = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error("cannot read", table.path);
      return false;
    }
    // At end of file, whatever is left in `text` is a torn tail. It is not counted in whole_size,
    // so finish_table drops it.
    if (n == 0) return true;
    text.append(block.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(std::string_view(text).substr(start, end - start), ++number, options, table,
                     error)) {
        return false;
      }
      // Only bytes up to and including each line feed are counted, header included. For example, a
      // 100-byte header, one 50-byte line and 20 torn bytes give 150.
      table.whole_size += static_cast<off_t>(end + 1 - start);
    }
    text.erase(0, start);
  }
}

// A line without '=' maps its whole text to "". A repeated name keeps its last value.
std::map<std::string, std::string> option_lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    lines[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return lines;
}

// Whether the table's recorded options are this run's; else says the first
// that differs.
bool same_options(const Table& table, const std::string& options_text, std::string& error) {
  const std::string recorded_path = table.path + kOptionsSuffix;
  std::ifstream in(recorded_path);
  if (!in) {
    error = system_error("cannot read", recorded_path);
    return false;
  }
  std::stringstream recorded;
  recorded << in.rdbuf();
  const auto was = option_lines(recorded.str()), now = option_lines(options_text);
  // Only names in this run's options are checked, so a recorded name this run lacks is ignored. A
  // name never recorded compares as "(none)".
  for (const auto& [name, value] : now) {
    const auto found = was.find(name);
    const std::string before = found == was.end() ? "(none)" : found->second;
    if (before != value) {
      error = table.path + " was made with " + name + "=" + before + ", this run has " + name +
              "=" + value + " (" + recorded_path + "): resume it with the options it was made with";
      return false;
    }
  }
  return true;
}

// Retries short writes and EINTR. A zero-byte write counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Records the options beside the table, renamed into place whole.
bool record_options(const Table& table, const std::string& options_text, std::string& error) {
  // Written to a .part file and then renamed. rename replaces the target in one step, so the
  // options file is either the old one or the new one whole.
  const std::string path = table.path + kOptionsSuffix, part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && write_all(fd, options_text);
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(part.c_str(), path.c_str()) != 0) {
    error = system_error("cannot write", path);
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

std::string data_file_line(const std::string& data_dir, const char* name) {
  struct stat info;
  const std::string path = data_dir + "/" + name;
  if (::stat(path.c_str(), &info) != 0) return std::string(name) + "=missing\n";
  // Size and modification second of each data file. Replacing a data file changes the options
  // text, so a resume with it is refused.
  return std::string(name) + "=" + std::to_string(info.st_size) + " bytes, " +
         std::to_string(info.st_mtim.tv_sec) + " s\n";
}

}  // namespace

std::string table_options(const BatchOptions& options, const std::string& data_dir) {
  std::error_code failed;
  // Made absolute and normalised, so "data" and "./data/" record the same path.
  const fs::path data = fs::absolute(data_dir, failed).lexically_normal();
  std::string text = "faceprobe-batch=" FACEPROBE_VERSION "\n";
  text += std::string("format=") + (options.format == OutputFormat::kTsv ? "tsv" : "jsonl") + "\n";
  text += std::string("header=") + (options.header ? "yes" : "no") + "\n";
  text += std::string("recursive=") + (options.recursive ? "yes" : "no") + "\n";
  text += std::string("null=") + (options.null_separated ? "yes" : "no") + "\n";
  text +=
      "shard=" + std::to_string(options.shard) + "/" + std::to_string(options.shard_count) + "\n";
  text += "max-pixels=" + std::to_string(options.max_pixels) + "\n";
  text +=
      "formats=" + (options.formats == kAnyFormat ? "any" : format_names(options.formats)) + "\n";
  text += "output-dir=" + options.output_dir + "\n";
  text += "annotate=" + options.annotate_dir + "\n";
  text += "data=" + data.string() + "\n";
  for (const char* name : {kCascadeFile, kShapePredictorFile, kModelFile}) {
    text += data_file_line(data.string(), name);
  }
  return text;
}

uint64_t line_key(const std::string& path, OutputFormat format) {
  // The escaped path, as key_of_line hashes a TSV line's first field.
  if (format == OutputFormat::kTsv) return key_of(tsv_escape(path));
  Json fields;
  set_name_field(fields, "path", path);
  const std::string text = json_text(fields);  // {"path":"..."}
  // The closing brace is dropped, so the text matches the JSONL line's prefix before ,"status":.
  return key_of(std::string_view(text).substr(0, text.size() - 1));
}

bool claim_table(const std::string& path, bool resume, const InputFiles& inputs, Table& table,
                 std::string& error) {
  table.path = path;
  // No O_TRUNC: the file's contents survive every check that may refuse it. O_CREAT makes a
  // missing table.
  table.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (table.fd < 0) {
    error = system_error("cannot open", path);
    return false;
  }
  struct stat info;
  // A table is a file to cut back and resume: a device or a pipe is neither.
  if (::fstat(table.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "--output " + path + " is not a regular file; name a file for the table";
  } else if (::flock(table.fd, LOCK_EX | LOCK_NB) != 0) {
    error = "--output " + path + " is being written by another run" + lock_holder(info) +
            "; wait for it to end, or name another file";
  } else if (inputs.files.count({info.st_dev, info.st_ino})) {
    error = "--output " + path + " is one of the photos given; name a new file for the table";
  } else if (!resume && !holds_table(table.fd)) {
    error = "--output " + path +
            " is not a table of faceprobe-batch's (its first line is neither the header row nor "
            "a result line); name a new file for the table, or remove that one first";
  } else {
    return true;
  }
  ::close(table.fd);
  table.fd = -1;
  return false;
}

bool open_table(const BatchOptions& options, const std::string& options_text, Table& table,
                std::string& error) {
  struct stat info;
  // A resume only happens for a non-empty file. A new or empty file starts fresh even with
  // --resume.
  const bool earlier = options.resume && ::fstat(table.fd, &info) == 0 && info.st_size > 0;
  table.header_due = options.format == OutputFormat::kTsv && options.header;
  if (earlier) {
    // Its options first, which name the difference; a table without them
    // is checked line by line before it is refused.
    const std::string recorded = table.path + kOptionsSuffix;
    const bool has_options = ::access(recorded.c_str(), F_OK) == 0;
    // read_lines runs even when the options file is missing, so a line that is not
    // faceprobe-batch's is reported before the missing options.
    if ((has_options && !same_options(table, options_text, error)) ||
        !read_lines(table.fd, options, table, error)) {
      return false;
    }
    if (!has_options) {
      error = table.path + " was not written by faceprobe-batch --output: " + recorded +
              ", which records the options it was made with, is missing";
      return false;
    }
    // The header is written again only when no whole line was kept. A file holding just a torn
    // part of the header has whole_size 0.
    table.header_due = table.header_due && table.whole_size == 0;
    return true;
  }
  // Fresh table: whole_size is still 0, so finish_table truncates to empty and writes the header
  // at once.
  if (!record_options(table, options_text, error)) return false;
  if (!finish_table(table)) {
    error = system_error("cannot write", table.path);
    return false;
  }
  return true;
}

bool finish_table(Table& table) {
  // Runs once. Later calls return true without touching the file.
  if (table.started) return true;
  table.started = true;
  // After the truncate, the offset may still be past the new end, where read_lines left it.
  // Seeking to the end keeps the next write from leaving a gap.
  return ::ftruncate(table.fd, table.whole_size) == 0 && ::lseek(table.fd, 0, SEEK_END) >= 0 &&
         (!table.header_due || write_all(table.fd, kTsvHeader));
}

bool append_line(Table& table, const std::string& line) {
  return finish_table(table) && write_all(table.fd, line);
}
