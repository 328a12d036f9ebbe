/*
 * Checks the config editor, which applies a list of JSON-described line operations to one text
 * file and reports each outcome through a message sink. The parameterized table writes an input
 * file, parses the operations into ConfigOp values and runs apply_ops_to_file_standalone for real.
 * It then compares both the resulting text and the exact messages, with "{p}" swapped for the
 * file's path. The fixture tests cover the file around the edit: plan-only runs, absent,
 * unreadable or non-UTF-8 files, and a replacement that keeps mode, owner and symbolic links. The
 * last tests call split_config_lines and find_ini_section_range directly.
 */
#include "runner_impl/app_config_editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/regex.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using tarnwell::testing::slurp;
using tarnwell::testing::write;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each search resumes after the text just inserted, not after the match, so a replacement that
// itself contains `from` is not found again and the loop still ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The operation list of the rteval runner for `module`, written out in full.
std::string rteval_ops(const std::string& module, const std::string& other) {
  // Builds a one-element operation list that activates `module` in the [measurement] section and
  // comments out `other`. The backslashes are doubled because JSON decoding turns "\\s" into the
  // regex class \s. Both patterns end in \s*$ because stored lines keep their line feed; the
  // dollar_without_blank_class case shows that a bare $ never matches. The match pattern allows no
  // leading "#", yet the first case expects "# timerlat: module" to be uncommented, so activate
  // mode itself finds the commented form.
  return R"([{"scope":{"type":"ini_section","name":"measurement"},)"
         R"("match_regex":"^\\s*)" +
         module + R"(:\\s*module\\s*$","replace_line":")" + module +
         R"(: module","deactivate_regex":"^\\s*)" + other +
         R"(:\\s*module\\s*$","mode":"activate"}])";
}

// One row of the table; `name` becomes the gtest test name through the lambda after the table, so
// it must stay unique and made only of letters, digits and underscores.
struct EditCase {
  const char* name;
  std::string input;
  std::string ops;  // JSON array of operation objects
  std::string expected;
  std::vector<std::string> log;  // "{p}" stands for the file's path
};

std::ostream& operator<<(std::ostream& os, const EditCase& c) {
  return os << c.name;
}

class ConfigEditTest : public ::testing::TestWithParam<EditCase> {
 protected:
  tarnwell::testing::TempDir dir;
  std::vector<std::string> messages;
  shared::MessageSink sink() {
    // The lambda captures `this`, so it is valid only while the fixture lives; the editor call
    // below is synchronous, which keeps it within that span.
    return [this](std::string_view m) { messages.emplace_back(m); };
  }
};

TEST_P(ConfigEditTest, EditsFileAndLogsOutcome) {
  const EditCase& c = GetParam();
  const auto file = dir.path() / "tool.conf";
  write(file, c.input);
  // A malformed operations string throws here and fails the test before the editor runs; the
  // editor's own validation errors are reached only with well-formed JSON.
  auto ops = nlohmann::json::parse(c.ops).get<std::vector<ConfigOp>>();

  apply_ops_to_file_standalone(file.string(), ops, sink(), /*plan_only=*/false);

  std::vector<std::string> expected_log;
  for (const auto& line : c.log) {
    // The path is known only at run time, so expected messages carry "{p}" and are filled in here.
    expected_log.push_back(replace_all(line, "{p}", file.string()));
  }
  EXPECT_EQ(slurp(file), c.expected);
  EXPECT_EQ(messages, expected_log);
}

// Built from the regex library's own error text, so the two invalid-regex cases do not depend on
// its exact wording.
const std::string k_invalid_regex_message =
    "Invalid regex: " + shared::Regex::compile("a(b").error();

// The table pins down rules the editor keeps. One failing operation discards every earlier change
// of the same call. A header created for a missing section reaches the disk only if some operation
// changes a line. replace_or_insert drops trailing blank lines from replace_line and inserts
// before the next header. CRLF endings become LF and a final line feed is added. An identical
// replacement still rewrites and reports "Updated". A section name is compared literally, not as a
// regex.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigEditTest,
    ::testing::Values(
        EditCase{"activate_comments_other_module_and_uncomments_chosen",
                 "[measurement]\n# timerlat: module\ncyclictest: module\n",
                 rteval_ops("timerlat", "cyclictest"),
                 "[measurement]\ntimerlat: module\n# cyclictest: module\n",
                 {"Updated {p}"}},
        EditCase{"activate_creates_missing_section_at_end",
                 "[rteval]\nduration: 60\n",
                 rteval_ops("timerlat", "cyclictest"),
                 "[rteval]\nduration: 60\n[measurement]\ntimerlat: module\n",
                 {"Warning: Created missing section [measurement] at EOF for {p}", "Updated {p}"}},
        EditCase{"activate_leaves_already_active_line_alone",
                 "[measurement]\ntimerlat: module\n[loads]\n",
                 rteval_ops("timerlat", "cyclictest"),
                 "[measurement]\ntimerlat: module\n[loads]\n",
                 {"No changes applied to {p}"}},
        EditCase{"activate_also_uncomments_copy_next_to_active_line",
                 "[measurement]\ntimerlat: module\n#timerlat: module\n",
                 rteval_ops("timerlat", "cyclictest"),
                 "[measurement]\ntimerlat: module\ntimerlat: module\n",
                 {"Updated {p}"}},
        EditCase{"activate_stays_inside_its_section",
                 "[other]\n# timerlat: module\n[measurement]\ncyclictest: module\n[tail]\n",
                 rteval_ops("timerlat", "cyclictest"),
                 "[other]\n# timerlat: module\n[measurement]\n# cyclictest: module\n"
                 "timerlat: module\n[tail]\n",
                 {"Updated {p}"}},
        EditCase{"failed_operation_discards_earlier_changes",
                 "a=1\n[s]\nb=2\n",
                 R"([{"match_regex":"^a=","replace_line":"a=9"},
                     {"match_regex":"^zzz","scope":{"type":"ini_section","name":"s"}}])",
                 "a=1\n[s]\nb=2\n",
                 {"Error applying config edit to {p}: No match found (required) for pattern "
                  "'^zzz' in {p}"}},
        EditCase{
            "replace_if_found_in_missing_section_keeps_file",
            "a=1\n",
            R"([{"match_regex":"^x=","replace_line":"x=1","mode":"replace_if_found",
                      "scope":{"type":"ini_section","name":"new"}}])",
            "a=1\n",
            {"Warning: Created missing section [new] at EOF for {p}", "No changes applied to {p}"}},
        EditCase{"created_header_is_written_when_a_later_operation_changes",
                 "a=1\n",
                 R"([{"match_regex":"^x=","replace_line":"x=1","mode":"replace_if_found",
                      "scope":{"type":"ini_section","name":"new"}},
                     {"match_regex":"^a=","replace_line":"a=2"}])",
                 "a=2\n[new]\n",
                 {"Warning: Created missing section [new] at EOF for {p}", "Updated {p}"}},
        EditCase{"replace_or_insert_inserts_before_next_section",
                 "[a]\nx=1\n[b]\ny=2\n",
                 R"([{"match_regex":"^z=","replace_line":"z=3\n\n","mode":"replace_or_insert",
                      "scope":{"type":"ini_section","name":"a"}}])",
                 "[a]\nx=1\nz=3\n[b]\ny=2\n",
                 {"Updated {p}"}},
        EditCase{"section_name_is_matched_literally",
                 "[a.b]\nx=1\n[aXb]\nx=1\n",
                 R"([{"match_regex":"^x=","replace_line":"x=2",
                      "scope":{"type":"ini_section","name":"aXb"}}])",
                 "[a.b]\nx=1\n[aXb]\nx=2\n",
                 {"Updated {p}"}},
        EditCase{"crlf_and_missing_final_newline_become_lf",
                 "a=1\r\nb=2\r\nc=3",
                 R"([{"match_regex":"^b=2\\s*$","replace_line":"b=5"}])",
                 "a=1\nb=5\nc=3\n",
                 {"Updated {p}"}},
        EditCase{"same_replacement_still_rewrites",
                 "a=1\r\n",
                 R"([{"match_regex":"^a=1","replace_line":"a=1"}])",
                 "a=1\n",
                 {"Updated {p}"}},
        EditCase{"dollar_without_blank_class_never_matches_stored_line",
                 "x: module\n",
                 R"([{"match_regex":"^x: module$","replace_line":"y"}])",
                 "x: module\n",
                 {"Error applying config edit to {p}: No match found (required) for pattern "
                  "'^x: module$' in {p}"}},
        EditCase{"regex_block_replaces_only_inside_block",
                 "k=0\nBEGIN\nk=1\nEND\nk=2\n",
                 R"([{"match_regex":"^k=","replace_line":"k=9",
                      "scope":{"type":"regex_block","start_regex":"^BEGIN","end_regex":"^END"}}])",
                 "k=0\nBEGIN\nk=9\nEND\nk=2\n",
                 {"Updated {p}"}},
        EditCase{"regex_block_start_on_last_line",
                 "k=1\nBEGIN\n",
                 R"([{"match_regex":"^k=","path":"my.conf",
                      "scope":{"type":"regex_block","start_regex":"^BEGIN","end_regex":"^END"}}])",
                 "k=1\nBEGIN\n",
                 {"Warning: Regex block scope end not found.",
                  "Error applying config edit to {p}: Regex block scope not found in my.conf"}},
        EditCase{"regex_block_several_starts_warn_with_exact_match",
                 "BEGIN\nk=1\nEND\nBEGIN\nk=2\nEND\n",
                 R"([{"match_regex":"^k=","replace_line":"k=9","exact_match":true,
                      "scope":{"type":"regex_block","start_regex":"^BEGIN","end_regex":"^END"}}])",
                 "BEGIN\nk=9\nEND\nBEGIN\nk=2\nEND\n",
                 {"Warning: Multiple block starts matched; using the first match.", "Updated {p}"}},
        EditCase{"exact_match_without_scope_warns_on_several_matches",
                 "k=1\nk=2\n",
                 R"([{"match_regex":"^k=","replace_line":"k=9","exact_match":true}])",
                 "k=9\nk=2\n",
                 {"Warning: Multiple matches for exact_match in {p}; using first.", "Updated {p}"}},
        EditCase{
            "unknown_scope_type_applies_to_whole_file",
            "k=1\n",
            R"([{"match_regex":"^k=","replace_line":"k=2","scope":{"type":"yaml"}}])",
            "k=2\n",
            {"Warning: Unknown scope type 'yaml' \u2013 applying to whole file", "Updated {p}"}},
        EditCase{"non_object_scope_is_whole_file_without_warning",
                 "k=1\n",
                 R"([{"match_regex":"^k=","replace_line":"k=2","scope":"ini"}])",
                 "k=2\n",
                 {"Updated {p}"}},
        EditCase{"missing_match_regex",
                 "k=1\n",
                 R"([{"match_regex":"","replace_line":"x"}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: Operation missing match_regex"}},
        EditCase{"invalid_match_regex",
                 "k=1\n",
                 R"([{"match_regex":"a(b"}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: " + k_invalid_regex_message}},
        EditCase{"invalid_block_regex",
                 "k=1\n",
                 R"([{"match_regex":"k","scope":{"type":"regex_block","start_regex":"a(b",
                      "end_regex":"x"}}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: " + k_invalid_regex_message}},
        EditCase{"block_scope_without_end",
                 "k=1\n",
                 R"([{"match_regex":"k","scope":{"type":"regex_block","start_regex":"k"}}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: Regex block scope requires start_regex "
                  "and end_regex"}},
        EditCase{"ini_scope_without_name",
                 "k=1\n",
                 R"([{"match_regex":"k","scope":{"type":"ini_section","name":5}}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: INI scope missing section name"}},
        EditCase{"unknown_mode",
                 "k=1\n",
                 R"([{"match_regex":"k","mode":"delete"}])",
                 "k=1\n",
                 {"Error applying config edit to {p}: Unknown operation mode 'delete'"}}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// Tests of what happens around the edit itself: which files are read, how the result is written
// and which single message each outcome produces.
class ConfigFileTest : public ::testing::Test {
 protected:
  tarnwell::testing::TempDir dir;
  std::vector<std::string> messages;
  shared::MessageSink sink() {
    return [this](std::string_view m) { messages.emplace_back(m); };
  }
  std::vector<ConfigOp> one_op() {
    // The one operation replaces the line starting "a=" with "a=2", so every test that writes
    // "a=1\n" can tell an edit ("a=2\n") from none. The braces rely on nlohmann::json converting
    // implicitly to ConfigOp.
    return {nlohmann::json::parse(R"({"match_regex":"^a=","replace_line":"a=2"})")};
  }
};

TEST_F(ConfigFileTest, SwitchesRealisticRtevalConfigToCyclictest) {
  const std::string fixtures = TARNWELL_SOURCE_DIR "/tests/fixtures/config_editor/";
  const auto file = dir.path() / "rteval.conf";
  // The editor works on a copy, so the checked-in fixture stays unchanged for the comparison and
  // for later runs.
  std::filesystem::copy_file(fixtures + "rteval.conf", file);
  // Swapping the arguments of rteval_ops activates cyclictest and comments out timerlat; the
  // result must equal the second fixture byte for byte.
  auto ops =
      nlohmann::json::parse(rteval_ops("cyclictest", "timerlat")).get<std::vector<ConfigOp>>();

  apply_ops_to_file_standalone(file.string(), ops, sink(), false);

  EXPECT_EQ(slurp(file), slurp(fixtures + "rteval_cyclictest.conf"));
  EXPECT_THAT(messages, ElementsAre("Updated " + file.string()));
}

TEST_F(ConfigFileTest, PlanOnlyLeavesContentAndModificationTime) {
  const auto file = dir.path() / "tool.conf";
  write(file, "a=1\n");
  // Access and modification times are both set to 1000000000 seconds, so any write during the call
  // would move st_mtim away from that value.
  const struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(file.c_str(), past), 0);

  apply_ops_to_file_standalone(file.string(), one_op(), sink(), /*plan_only=*/true);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(slurp(file), "a=1\n");
  EXPECT_THAT(messages, ElementsAre("Would update " + file.string() + " (plan-only)"));
}

// An absent path must produce a warning and must not be created as an empty file by the write
// step.
TEST_F(ConfigFileTest, MissingFileIsSkippedAndNotCreated) {
  const auto file = dir.path() / "absent.conf";
  apply_ops_to_file_standalone(file.string(), one_op(), sink(), false);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(messages,
              ElementsAre("Warning: Config file " + file.string() + " not found. Skipping edits."));
}

// With no operations the editor returns before looking at the file, so even an absent path yields
// no warning.
TEST_F(ConfigFileTest, EmptyOperationListTouchesNothing) {
  apply_ops_to_file_standalone((dir.path() / "absent.conf").string(), {}, sink(), false);
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(ConfigFileTest, FileThatIsNotTextStaysByteForByte) {
  const auto file = dir.path() / "binary.conf";
  // The bytes \xff and \xfe never occur in UTF-8, so the editor refuses the file even though its
  // first line would match one_op.
  const std::string bytes = "a=1\n\xff\xfe\n";
  write(file, bytes);

  apply_ops_to_file_standalone(file.string(), one_op(), sink(), false);

  EXPECT_EQ(slurp(file), bytes);
  EXPECT_THAT(messages, ElementsAre("Warning: Could not read config file " + file.string() +
                                    ": not valid UTF-8 text. Skipping edits."));
}

TEST_F(ConfigFileTest, UnreadableFileStaysUntouched) {
  // A directory has a status but no readable text; as root a 000 file would still be readable.
  const auto target = dir.path() / "conf.d";
  std::filesystem::create_directory(target);
  apply_ops_to_file_standalone(target.string(), one_op(), sink(), false);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  // Only the start and end of the message are fixed; the middle carries the system's error text
  // for reading a directory.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("Warning: Could not read config file " +
                                                 target.string() + ": "));
  EXPECT_THAT(messages[0], ::testing::EndsWith(". Skipping edits."));
}

TEST_F(ConfigFileTest, FileWithoutReadPermissionStaysUntouched) {
  // Root bypasses file permissions, so the read would succeed and the test would prove nothing.
  if (::geteuid() == 0)
    GTEST_SKIP() << "needs a user other than root: root reads a file without read permission";
  const auto file = dir.path() / "locked.conf";
  write(file, "a=1\n");
  std::filesystem::permissions(file, std::filesystem::perms::none);
  apply_ops_to_file_standalone(file.string(), one_op(), sink(), false);
  // Read permission is given back so slurp can check that the content is unchanged.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  EXPECT_EQ(slurp(file), "a=1\n");
  EXPECT_THAT(messages, ElementsAre("Warning: Could not read config file " + file.string() +
                                    ": Permission denied. Skipping edits."));
}

TEST_F(ConfigFileTest, WriteReplacesTheFileWholeKeepingModeAndOwner) {
  const auto file = dir.path() / "tool.conf";
  write(file, "a=1\n");
  // A mode other than the usual creation default, so a replacement file that did not take over the
  // old mode would be caught below.
  std::filesystem::permissions(file, std::filesystem::perms(0640));
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root can give the file arbitrary user and group ids; without root the owner check at
    // the end is skipped.
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  // A reader that opened the file before the edit still sees the old text whole: the file was
  // replaced, not truncated and rewritten.
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  apply_ops_to_file_standalone(file.string(), one_op(), sink(), false);

  char buf[16] = {};
  // The descriptor opened before the edit still refers to the original file, so reading it at
  // offset 0 must return the old text in full.
  const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  // A failed pread returns -1, which the guard turns into an empty string so the comparison fails
  // cleanly.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "a=1\n");
  EXPECT_EQ(slurp(file), "a=2\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_THAT(messages, ElementsAre("Updated " + file.string()));
  // The directory must hold only the edited file: any temporary used for the replacement has been
  // renamed over it or removed.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("tool.conf")) << "no temporary file left behind";
  if (!root)
    GTEST_SKIP() << "needs root to give the file another owner; the rest was checked";
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
}

TEST_F(ConfigFileTest, SymbolicLinkStaysALinkAndItsTargetIsEdited) {
  // /etc/rteval.conf may be a link into a managed configuration tree.
  const auto target = dir.path() / "real.conf";
  const auto link = dir.path() / "tool.conf";
  write(target, "a=1\n");
  // The link target is relative, resolved against the link's own directory, so real.conf is found
  // beside it.
  std::filesystem::create_symlink("real.conf", link);

  apply_ops_to_file_standalone(link.string(), one_op(), sink(), false);

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link keeps its exact text, so the editor wrote through to the target instead of replacing
  // the link with a regular file; messages still name the path as given.
  EXPECT_EQ(std::filesystem::read_symlink(link), "real.conf");
  EXPECT_EQ(slurp(target), "a=2\n");
  EXPECT_THAT(messages, ElementsAre("Updated " + link.string()));
}

TEST(ConfigLinesTest, SplitsIntoLinesEachEndingInOneLineFeed) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Each case shows one rule. Empty text gives no lines. CRLF becomes LF and a missing final line
  // feed is added. Only the CR right before an LF is dropped, so "a\r\r\n" keeps one CR. Lone CRs
  // neither split nor end a line, so "a\rb\r" stays one line with an LF added.
  const Case cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"a\r\nb", {"a\n", "b\n"}},
      {"a\r\r\n\n", {"a\r\n", "\n"}},
      {"a\rb\r", {"a\rb\r\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_config_lines(c.text), c.lines) << "text: " << ::testing::PrintToString(c.text);
  }
}

// Header-like lines sit at indexes 0 ([a]), 2 ( [ b ] ), 3 ([b]), 5 ([c]) and 6 ([b]). The padded
// line is not b's header, so b's first header is index 3 and its body is the half-open range 4 to
// 5, ending at [c]; the later [b] at 6 is never used.
TEST(IniSectionRangeTest, FindsBodyOfFirstMatchingHeader) {
  std::vector<std::string> lines = {"[a]\n", "x\n",   " [ b ] \n", "[b]\n",
                                    "y\n",   "[c]\n", "[b]\n",     "z\n"};
  IniSectionRange range = find_ini_section_range(lines, "b");
  EXPECT_EQ(range.start, 4u);
  EXPECT_EQ(range.end, 5u);
  EXPECT_FALSE(range.created);

  range = find_ini_section_range(lines, "a");
  EXPECT_EQ(range.start, 1u);
  EXPECT_EQ(range.end, 2u) << "a header with inner blanks still ends the section";
}

// A header on the last line yields start and end both equal to the line count, 2 here: an empty
// body at the end of the file. created stays false and the line list is not extended.
TEST(IniSectionRangeTest, HeaderOnLastLineGivesEmptyRangeAtEnd) {
  std::vector<std::string> lines = {"x\n", "[s]\n"};
  IniSectionRange range = find_ini_section_range(lines, "s");
  EXPECT_EQ(range.start, 2u);
  EXPECT_EQ(range.end, 2u);
  EXPECT_FALSE(range.created);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace tarnwell::runner_impl
