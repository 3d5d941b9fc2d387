// Readable, stable names for the rows of parameterised tables. A row prints
// itself (a PrintTo beside its struct, or operator<<), so that
// --gtest_list_tests shows what it is rather than its bytes; the same text,
// made a test name, names its test. gtest refuses a table whose names are
// not unique.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// `text` as a test name: letters and digits stay, a minus sign is "minus",
// anything else an underscore; "" is "empty". One character at a time, so
// that texts that differ give names that differ.
inline std::string test_name(const std::string& text) {
  if (text.empty()) return "empty";
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else {
      name += c == '-' ? "minus" : "_";
    }
  }
  return name;
}

// INSTANTIATE_TEST_SUITE_P's name generator for a table whose rows print
// themselves: the printed row as a test name.
struct PrintedName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return test_name(testing::PrintToString(info.param));
  }
};
