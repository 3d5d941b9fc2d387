/*
 * Test helpers: temporary folders that clean themselves up, data files and test photos, splitting
 * faceprobe's TSV output, damaged JPEG and model inputs, running the binary, and waiting on child
 * processes. run_program sends both streams into files in a ScratchDir and reads them back with
 * read_file. tsv_rows is built on lines_of and tsv_fields. child_named and proc_stat read /proc,
 * and wait_for_exit waits on a pidfd, falling back to polling with wait_until.
 */
#include "tests/support.h"

#include <dlib/image_processing.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "faceprobe-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place and creates the folder with mode 0700, so the
  // buffer from data() must be writable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Owner rights are added back first so remove_all can enter a folder a test made unreadable.
  // Errors are ignored because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::set<std::string> ScratchDir::entries() const {
  std::set<std::string> names;
  // This overload of directory_iterator throws filesystem_error when the folder cannot be listed.
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void link_data_files(const fs::path& dir, int which) {
  // `which` is a bitmask of DataFile values: kCascade | kModel (5) links the cascade and the model
  // but not the predictor. create_symlink throws if the name already exists.
  const std::pair<int, fs::path> files[] = {
      {kCascade, CASCADE_FILE}, {kPredictor, PREDICTOR_FILE}, {kModel, MODEL_FILE}};
  for (const auto& [flag, file] : files) {
    if (which & flag) fs::create_symlink(file, dir / file.filename());
  }
}

fs::path test_photo(const std::string& name) {
  const fs::path path = fs::path(PHOTO_DIR) / name;
  // This is a non-fatal expectation, so the path is still returned and a caller's imread then
  // gives an empty Mat.
  EXPECT_TRUE(fs::exists(path)) << path << " is missing: run scripts/fetch-test-photos.sh "
                                << PHOTO_DIR;
  return path;
}

cv::Mat read_photo(const std::string& name) {
  // IMREAD_UNCHANGED keeps an alpha channel and 16-bit depth. An unreadable file gives an empty
  // Mat.
  return cv::imread(test_photo(name).string(), cv::IMREAD_UNCHANGED);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that cannot be opened inserts nothing, so it reads as "". proc_stat relies on this for
  // a process that is gone.
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n' and keeps a last line that has none. "a\n" gives one line, and ""
  // gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> tsv_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // "a\t\tb" gives "a", "", "b". A trailing tab gives a trailing empty field, and "" gives a
  // single empty field.
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::vector<TsvRow> tsv_rows(const std::string& out) {
  const std::vector<std::string> lines = lines_of(out);
  std::vector<TsvRow> rows;
  if (lines.empty()) {
    ADD_FAILURE() << "no header row";
    return rows;
  }
  const std::vector<std::string> columns = tsv_fields(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = tsv_fields(lines[i]);
    if (fields.size() != columns.size()) {
      ADD_FAILURE() << fields.size() << " fields for " << columns.size()
                    << " columns: " << lines[i];
    }
    TsvRow row;
    // A row with the wrong field count is still kept, with only the columns both sides share
    // filled in.
    for (size_t k = 0; k < columns.size() && k < fields.size(); ++k) row[columns[k]] = fields[k];
    rows.push_back(row);
  }
  return rows;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string huge_jpeg(std::string jpeg) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  const std::string side("\xFD\xE8", 2);  // 65000, big-endian
  // Segments are walked from just after the 2-byte SOI marker. Each one is FF, a marker byte, then
  // a big-endian length that counts itself but not the marker, so a length of 16 at i=2 puts the
  // next segment at 20. The bound keeps bytes i+5..i+8 inside the string.
  for (size_t i = 2; i + 9 < jpeg.size(); i += 2 + (byte(i + 2) << 8 | byte(i + 3))) {
    // In markers C0 to C2 (SOF0 to SOF2), height then width follow the length and a precision
    // byte, at i+5 and i+7. Input with no such header comes back unchanged.
    if (byte(i + 1) >= 0xC0 && byte(i + 1) <= 0xC2) {
      jpeg.replace(i + 5, 4, side + side);
      break;
    }
  }
  return jpeg;
}

namespace {

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  // Nothing is special inside single quotes, so each quote becomes '\'' (close, escaped quote,
  // reopen): it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

RunResult run_program(const fs::path& workdir, const std::vector<std::string>& args,
                      const std::string& program, int timeout_seconds) {
  ScratchDir streams;
  // exec replaces the shell with timeout, which sends SIGKILL after timeout_seconds. Reading stdin
  // from /dev/null keeps the program from waiting on the test's input.
  std::string command = "cd " + shell_quote(workdir.string()) + " && exec timeout -s KILL " +
                        std::to_string(timeout_seconds) + " " + shell_quote(program);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command += " >" + shell_quote((streams / "out").string()) + " 2>" +
             shell_quote((streams / "err").string()) + " </dev/null";
  // std::system gives a wait status. If neither WIFEXITED nor WIFSIGNALED holds, status keeps its
  // -1.
  const int wait_status = std::system(command.c_str());
  RunResult result;
  result.out = read_file(streams / "out");
  result.err = read_file(streams / "err");
  if (WIFEXITED(wait_status))
    result.status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    result.status = 128 + WTERMSIG(wait_status);
  return result;
}

std::string dlibs_model_message(const std::string& path) {
  try {
    dlib::shape_predictor predictor;
    // Only serialization_error is turned into a message. Any other exception reaches the test.
    dlib::deserialize(path) >> predictor;
    return "";
  } catch (const dlib::serialization_error& e) {
    return e.what();
  }
}

std::vector<std::pair<std::string, std::string>> damaged_models() {
  const std::string model = read_file(PREDICTOR_FILE);
  // Writing byte 1 needs a model of at least 2 bytes. The cuts end inside the leading int, early,
  // midway, and one byte short of the end.
  std::string version2 = model;
  version2[1] = 2;  // the leading int: one length byte, then the value
  return {
      {"empty.dat", ""},
      {"text.dat", "not a model\n"},
      {"version2.dat", version2},
      {"cut1.dat", model.substr(0, 1)},
      {"cut2.dat", model.substr(0, 2)},
      {"cut100.dat", model.substr(0, 100)},
      {"cut_half.dat", model.substr(0, model.size() / 2)},
      {"cut_last_byte.dat", model.substr(0, model.size() - 1)},
  };
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // With the defaults of 60 s and 10 ms this is 6001 looks. The deadline also stops the loop, so a
  // slow done() cannot stretch the wait by the count.
  const int64_t looks = bound / interval + 1;
  for (int64_t look = 0; look < looks; ++look) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(interval);
  }
  // One last look after the final sleep, so a condition met during it still counts.
  return done();
}

namespace {

int status_of(int wait_status) {
  // A status that is not an exit is taken as a signal. waitpid without WUNTRACED reports no stops.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

int wait_for_exit(pid_t pid, std::chrono::milliseconds bound) {
  int wait_status = 0;
  // pidfd_open is called through syscall.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {  // a kernel before 5.3: the exit is looked for instead
    pid_t ended = 0;
    // ended is 0 while the child runs, pid once it ends, or -1 on an error such as pid not being a
    // child. Either nonzero value stops the wait.
    wait_until([&] { return (ended = ::waitpid(pid, &wait_status, WNOHANG)) != 0; }, bound);
    return ended == pid ? status_of(wait_status) : -1;
  }
  // The descriptor becomes readable when the process ends.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The try count caps how long repeated EINTR can keep the loop going. Each poll waits for the
  // time left, clamped to 0 once the deadline has passed.
  for (int tries = 0; tries < 1000; ++tries) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    // ready > 0 means the descriptor is readable; ready < 0 is a non-EINTR error. left <= 0 means
    // a zero-timeout poll found nothing.
    if (ready != 0 || left.count() <= 0) break;  // ended, timed out, or an error
  }
  ::close(fd);
  // WNOHANG makes a child still running give 0 and so -1, without blocking. A child that ended is
  // reaped here.
  const pid_t ended = ::waitpid(pid, &wait_status, WNOHANG);
  return ended == pid ? status_of(wait_status) : -1;
}

std::vector<std::string> proc_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain spaces or ')', so the last ')' marks its
  // end. fields[0] is then the state and fields[1] the parent pid.
  const size_t name_end = text.rfind(')');
  std::vector<std::string> fields;
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(text.substr(name_end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

pid_t child_named(pid_t parent, const std::string& name) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string number = entry.path().filename().string();
    // Only numeric /proc entries are processes. One that ends before it is read gives no fields
    // and is skipped.
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(number);
    const std::vector<std::string> fields = proc_stat(pid);
    if (fields.size() > 1 && std::stoi(fields[1]) == parent &&
        read_file("/proc/" + number + "/comm") == name + "\n") {
      return pid;
    }
  }
  // Otherwise the first match in directory order is returned.
  return 0;
}
