// The table of configuration keys against everything that names the keys: the configuration
// records, the C header and export list, the Python stub and the README's reference.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_keys.h"
#include "config/debug_form.h"

namespace orvane::config {
namespace {

// The path is taken from ORVANE_SOURCE_DIR, not the working directory. A file that cannot be
// opened gives an empty string, so it is the caller's own search that then fails.
std::string read_source(const char* relative) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every match of the pattern's first group, in order.
std::vector<std::string> matches(const std::string& text, const char* pattern) {
  std::vector<std::string> found;
  // The regex needs a name of its own: sregex_iterator keeps a pointer to it, so a temporary would
  // dangle during the loop.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Names that occur twice collapse in the set, which is why the first test compares its size with
// the table's row count.
std::set<std::string> table_names() {
  std::set<std::string> names;
  for (const KeyInfo& key : kConfigKeys) names.emplace(key.name);
  return names;
}

template <typename T>
void leaf_paths(const T& record, const std::string& prefix, std::vector<std::string>& out) {
  // Walks depth first and appends the dotted path of each value that is not itself a record:
  // prefix "a" and key "b" give "a.b", an empty prefix gives "b".
  T::visit(record, [&](std::string_view key, const auto& value) {
    const std::string path = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    // The choice is made at compile time because the recursive call would not compile for a plain
    // value, which has no visit().
    if constexpr (ConfigRecord<std::remove_cvref_t<decltype(value)>>) {
      leaf_paths(value, path, out);
    } else {
      out.push_back(path);
    }
  });
}

// The README's reference: one row a key.
std::string reference_table() {
  std::string table =
      "| Key | Type | Default | Bounds | C and Python | What it sets |\n"
      "|---|---|---|---|---|---|\n";
  for (const KeyInfo& key : kConfigKeys) {
    std::string description(key.description);
    // Escapes pipes, which would otherwise split the table cell. In "a|b" the backslash goes in at
    // 1 and moves the pipe to 2; stepping by 2 resumes at 3. A step of 1 would find the same pipe
    // again and never end.
    for (size_t at = 0; (at = description.find('|', at)) != std::string::npos; at += 2) {
      description.insert(at, "\\");
    }
    table += fmt::format("| `{}` | {} | `{}` | {} | `{}` | {} |\n", key.path, key_type_text(key),
                         key_default_text(key), key_bounds_text(key), key.name, description);
  }
  return table;
}

TEST(ConfigKeys, TableListsTheRecordsKeysInFileOrder) {
  std::vector<std::string> expected;
  leaf_paths(HalvexConfig{}, "", expected);
  std::vector<std::string> listed;
  for (const KeyInfo& key : kConfigKeys) listed.emplace_back(key.path);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(table_names().size(), std::size(kConfigKeys)) << "two rows share a name";
}

TEST(ConfigKeys, EveryFaceNamesExactlyTheTablesKeys) {
  const std::set<std::string> names = table_names();
  struct Face {
    const char* file;
    const char* pattern;
  };
  const std::string stub = read_source("src/python/orvane_api.pyi");
  const size_t config_class = stub.find("class HalvexConfig:");
  ASSERT_NE(config_class, std::string::npos);
  // Cuts the stub down to this one class, up to the next class at the start of a line. With no
  // such class, find gives npos and the huge count makes substr run to the end of the file.
  const std::string config_stub =
      stub.substr(config_class, stub.find("\nclass ", config_class + 1) - config_class);
  const Face faces[] = {
      {"include/orvane/orvane.h", R"(ORVANE_API void halvex_config_set_(\w+)\()"},
      {"src/capi/exports.txt", R"((?:^|\n)halvex_config_set_(\w+))"},
  };
  for (const Face& face : faces) {
    SCOPED_TRACE(face.file);
    const auto found = matches(read_source(face.file), face.pattern);
    // Compared as sets, so a face may list the keys in another order; the size check below catches
    // the repeats that a set hides.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), names);
    EXPECT_EQ(found.size(), names.size()) << "a key named twice";
  }
  SCOPED_TRACE("orvane_api.pyi, class HalvexConfig");
  const auto setters = matches(config_stub, R"(def set_(\w+)\(self)");
  EXPECT_EQ(std::set<std::string>(setters.begin(), setters.end()), names);
  const auto properties = matches(config_stub, R"(@property\s+def (\w+)\(self)");
  EXPECT_EQ(std::set<std::string>(properties.begin(), properties.end()), names);
}

TEST(ConfigKeys, ReadmeReferenceIsTheTable) {
  const std::string table = reference_table();
  // The whole table has to appear as one unbroken piece, so a changed default, bound or
  // description fails here, as does a reordered row. The message prints the text to paste.
  EXPECT_NE(read_source("README.md").find(table), std::string::npos)
      << "README.md's configuration reference differs from the table; it should read:\n"
      << table;
}

// Each stated bound holds in validate(): the default lies within the bounds, and a value just
// outside a bound is refused.
TEST(ConfigKeys, ValidateEnforcesTheTablesBounds) {
  for_each_key([](const KeyInfo& key, auto field, auto) {
    if (!key.bounds.any()) return;
    SCOPED_TRACE(key.path);
    HalvexConfig config;
    using Field = std::remove_cvref_t<decltype(field(config))>;
    using Value = std::conditional_t<std::is_same_v<Field, std::optional<float>>, float, Field>;
    const Bounds& b = key.bounds;
    // bool counts as arithmetic in C++, so it is excluded by hand; a bounded bool then reaches the
    // failure at the end.
    if constexpr (std::is_arithmetic_v<Value> && !std::is_same_v<Value, bool>) {
      std::optional<double> current;
      if constexpr (std::is_same_v<Field, std::optional<float>>) {
        if (field(config)) current = *field(config);  // unset: nothing to check
      } else {
        current = static_cast<double>(field(config));
      }
      if (current) {
        EXPECT_TRUE(b.min_exclusive ? *current > b.min : *current >= b.min);
        EXPECT_TRUE(b.max_exclusive ? *current < b.max : *current <= b.max);
      }
      // Starts from a fresh default configuration each time, so the tested field is the only one
      // that differs from its default.
      auto refused = [&](double outside) {
        HalvexConfig changed;
        field(changed) = static_cast<Value>(outside);
        EXPECT_FALSE(changed.validate()) << "accepted " << outside;
      };
      // Integers step by 1, so an inclusive minimum of 1 tries 0. Zero marks a floating-point
      // field, which steps to the neighbouring float instead. An exclusive bound is itself a
      // refused value and needs no step.
      const double step = std::is_integral_v<Value> ? 1.0 : 0.0;
      // An infinite bound means there is none. An unsigned field with minimum 0 is skipped too,
      // since it cannot hold a value below it.
      if (std::isfinite(b.min) && (b.min > 0 || !std::is_unsigned_v<Value>)) {
        refused(
            b.min_exclusive
                ? b.min
                : (step > 0 ? b.min - step : std::nextafter(static_cast<float>(b.min), -INFINITY)));
      }
      // nextafter works on float here, not double: the double next to the bound would round back
      // onto the bound when stored in a float field.
      if (std::isfinite(b.max)) {
        refused(b.max_exclusive ? b.max
                                : (step > 0 ? b.max + step
                                            : std::nextafter(static_cast<float>(b.max), INFINITY)));
      }
    } else {
      ADD_FAILURE() << "bounds on a key that is not a number";
    }
  });
}

// The README's logging section names every log target the code logs under, so a user can
// filter by it.
TEST(LogTargets, TheReadmeListsEveryTarget) {
  const std::string readme = read_source("README.md");
  // Runs from the heading to the end of the README. Without the heading, substr throws
  // std::out_of_range and the test fails.
  const std::string logging = readme.substr(readme.find("## Logging"));
  size_t targets = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(ORVANE_SOURCE_DIR))) {
    const std::string path = entry.path().string();
    const std::string relative = path.substr(std::string(ORVANE_SOURCE_DIR).size() + 1);
    // Loggers made under tests/ need no README entry.
    if (!(relative.starts_with("src/") || relative.starts_with("tools/"))) continue;
    if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The last quote is escaped only because a bare one after the parenthesis would end the raw
    // string early; the regex still reads it as a plain quote.
    for (const std::string& target :
         matches(text.str(), R"(Logger\s+\w+\s*[({]\s*"([a-z_:]+)\")")) {
      ++targets;
      // The backticks make the match whole, so a longer target that merely begins with this one
      // does not count.
      EXPECT_NE(logging.find("`" + target + "`"), std::string::npos)
          << relative << " logs under " << target << ", which README.md's logging section omits";
    }
  }
  // A floor on matches, repeats included, so that a pattern or directory walk that stops finding
  // loggers cannot pass by checking nothing.
  EXPECT_GT(targets, 40u);
}

}  // namespace
}  // namespace orvane::config
