/*
 * Tests how model vertices are read from a text file whose lines hold a label, a colon and three
 * comma-separated figures. read_text writes the given text to a scratch file and runs the reader
 * with a string stream for its diagnostics. It also records whether the reader threw
 * std::out_of_range, which the failing cases expect. The generated lines make each vertex
 * checkable from its index, and the line cases trace how one odd line is cut. The last test
 * compares the shipped model with the published vertex list.
 */
#include "model/candide.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/param_names.h"
#include "tests/support.h"

namespace {

// Line i reads as x i + 0.5, y -(i + 0.25), and z made of the digits of i after "0.", so 12 gives
// 0.12 and 100 gives 0.1.
std::string good_line(int i) {
  return "v" + std::to_string(i) + ": " + std::to_string(i) + ".5, -" + std::to_string(i) +
         ".25, 0." + std::to_string(i);
}

// Lines are joined by line breaks; the last ends with end_of_last, so each case chooses whether
// the file has a final break.
std::string good_lines(int count, const char* end_of_last) {
  std::string text;
  for (int i = 0; i < count; ++i) text += good_line(i) + (i + 1 < count ? "\n" : end_of_last);
  return text;
}

struct ReadOutcome {
  AnalysisState state;
  std::string diagnostics;
  // Set when the reader throws; the diagnostics written before the throw are still collected
  // afterwards.
  bool out_of_range = false;
};

ReadOutcome read_text(const std::string& text) {
  ScratchDir dir;
  write_file(dir / "model.txt", text);
  ReadOutcome outcome;
  std::ostringstream diagnostics;
  try {
    read_model_vertices(outcome.state, (dir / "model.txt").string(), diagnostics);
  } catch (const std::out_of_range&) {
    outcome.out_of_range = true;
  }
  outcome.diagnostics = diagnostics.str();
  return outcome;
}

void expect_vertex(const AnalysisState& state, int i, float x, float y, float z) {
  EXPECT_FLOAT_EQ(state.model_vertices[i].x, x) << "vertex " << i;
  EXPECT_FLOAT_EQ(state.model_vertices[i].y, y) << "vertex " << i;
  EXPECT_FLOAT_EQ(state.model_vertices[i].z, z) << "vertex " << i;
}

struct FileCase {
  const char* name;
  std::string text;
  std::string diagnostics;
  bool out_of_range;
  int vertices_from_file;  // leading vertices i that read as good_line(i)
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class ReadModelVertices : public testing::TestWithParam<FileCase> {};

TEST_P(ReadModelVertices, DiagnosticsAndVertices) {
  const FileCase& c = GetParam();
  const ReadOutcome outcome = read_text(c.text);
  EXPECT_EQ(outcome.diagnostics, c.diagnostics);
  EXPECT_EQ(outcome.out_of_range, c.out_of_range);
  // The count stays 113 in every case, even for files that end early or throw.
  EXPECT_EQ(outcome.state.vertex_count, 113);
  for (int i = 0; i < c.vertices_from_file; ++i) {
    expect_vertex(outcome.state, i, i + 0.5f, -(i + 0.25f), std::stof("0." + std::to_string(i)));
  }
}

const std::string kTwoInvalid = "Invalid file\nInvalid file\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ReadModelVertices,
    testing::Values(
        FileCase{"full_with_final_break", good_lines(113, "\n"), "", false, 113},
        FileCase{"full_without_final_break", good_lines(113, ""), "", false, 113},
        FileCase{"longer_than_113", good_lines(150, "\n"), "", false, 113},
        // The read at the end of the file empties the line: no colon, no comma.
        FileCase{"short_with_final_break", good_lines(100, "\n"), kTwoInvalid, true, 100},
        FileCase{"empty", "", kTwoInvalid, true, 0},
        FileCase{"empty_line_in_the_middle", good_lines(10, "\n") + "\n" + good_lines(5, "\n"),
                 kTwoInvalid, true, 10}),
    PrintedName());

// Without a final break, the reads past the end keep the last line, so vertices 100 to 112 all
// repeat vertex 99 and no diagnostic appears.
TEST(ReadModelVertices, ShortFileWithoutFinalBreakRepeatsTheLastLine) {
  const ReadOutcome outcome = read_text(good_lines(100, ""));
  EXPECT_EQ(outcome.diagnostics, "");
  EXPECT_FALSE(outcome.out_of_range);
  for (int i = 100; i < 113; ++i) expect_vertex(outcome.state, i, 99.5f, -99.25f, 0.99f);
}

TEST(ReadModelVertices, CarriageReturnEndsTheLine) {
  std::string text;
  // Each line keeps a CR before its break, yet vertex 7 still reads 7.5, -7.25, 0.7 with no
  // diagnostic.
  for (int i = 0; i < 113; ++i) text += good_line(i) + "\r\n";
  const ReadOutcome outcome = read_text(text);
  EXPECT_EQ(outcome.diagnostics, "");
  expect_vertex(outcome.state, 7, 7.5f, -7.25f, 0.7f);
}

struct LineCase {
  const char* name;
  std::string line;
  std::string diagnostics;
  bool out_of_range;
  float x, y, z;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ModelLine : public testing::TestWithParam<LineCase> {};

// One odd first line followed by good ones: how the cutting rules read it.
TEST_P(ModelLine, CutsAsTheLineFormatSays) {
  const LineCase& c = GetParam();
  std::string text = c.line + "\n";
  // Good lines fill vertices 1 to 112, so only vertex 0 shows how the odd line was cut; after a
  // throw it is not checked.
  for (int i = 1; i < 113; ++i) text += good_line(i) + "\n";
  const ReadOutcome outcome = read_text(text);
  EXPECT_EQ(outcome.diagnostics, c.diagnostics);
  EXPECT_EQ(outcome.out_of_range, c.out_of_range);
  if (!c.out_of_range) expect_vertex(outcome.state, 0, c.x, c.y, c.z);
}

// In no_blank_after_colon, x is read from two past the colon, which skips the 1 and leaves 0.5.
// With no colon, x starts at the second character. Unparsable figures read as 0 without a
// diagnostic. In "abc:", two past the colon lies beyond the line, and the reader throws.
INSTANTIATE_TEST_SUITE_P(
    Lines, ModelLine,
    testing::Values(
        LineCase{"well_formed", "a: 1.5, 2.5, 3.5", "", false, 1.5f, 2.5f, 3.5f},
        LineCase{"two_blanks", "a:  1.5,  2.5,  3.5", "", false, 1.5f, 2.5f, 3.5f},
        LineCase{"no_blank_after_colon", "label:1.5, 2.5, 3.5", "", false, 0.5f, 2.5f, 3.5f},
        // Negative length: x runs to the end of the line, read from two past
        // the colon.
        LineCase{"empty_x", "a:, 2.5, 3.5", "", false, 2.5f, 2.5f, 3.5f},
        LineCase{"not_numbers", "a: x, y, z", "", false, 0.0f, 0.0f, 0.0f},
        LineCase{"no_colon", "x1.5, 2.5, 3.5", "Invalid file\n", false, 1.5f, 2.5f, 3.5f},
        LineCase{"no_second_comma", "a: 1.5, 2.5 3.5", "Invalid file\n", false, 1.5f, 2.5f, 0.0f},
        LineCase{"no_comma", "a: 1.5", kTwoInvalid, false, 1.5f, 0.0f, 0.0f},
        LineCase{"ends_after_colon", "abc:", "Invalid file\n", true, 0, 0, 0}),
    PrintedName());

TEST(ReadModelVertices, MissingFileComplainsThenFailsToCut) {
  ScratchDir dir;
  const std::string path = (dir / "candide3.txt").string();
  AnalysisState state;
  std::ostringstream diagnostics;
  // The failed open is reported first, then both Invalid file lines, then std::out_of_range is
  // thrown.
  EXPECT_THROW(read_model_vertices(state, path, diagnostics), std::out_of_range);
  EXPECT_EQ(diagnostics.str(), "Failed opening " + path + " for reading!\n" + kTwoInvalid);
}

// The shipped model is the published vertex list, figure for figure.
TEST(ShippedModel, ReadsBackToThePublishedVertices) {
  AnalysisState state;
  std::ostringstream diagnostics;
  read_model_vertices(state, MODEL_FILE, diagnostics);
  EXPECT_EQ(diagnostics.str(), "");

  if (!fs::exists(VERTEX_LIST)) GTEST_SKIP() << "published vertex list not here: " << VERTEX_LIST;
  std::ifstream list(VERTEX_LIST);
  std::string line;
  int count = 0;
  while (std::getline(list, line)) {
    // Blank lines and lines starting with # are skipped; every other line holds an index and three
    // figures.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int index;
    std::string x, y, z;
    fields >> index >> x >> y >> z;
    // Indices must run 0, 1, 2 in order; the first gap stops the test.
    ASSERT_EQ(index, count);
    // Both sides go through std::stof, so the figures must match exactly rather than within a
    // tolerance.
    EXPECT_EQ(state.model_vertices[index].x, std::stof(x)) << index;
    EXPECT_EQ(state.model_vertices[index].y, std::stof(y)) << index;
    EXPECT_EQ(state.model_vertices[index].z, std::stof(z)) << index;
    ++count;
  }
  EXPECT_EQ(count, 113);
}

}  // namespace
