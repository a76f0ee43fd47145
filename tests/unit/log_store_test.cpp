/*
 * Tests the log store: one file per source in the application folder's logs folder, where each
 * entry is appended as a line. The file is read back as lines, as JSON, or in newest-first byte
 * slices, and it can be cleared. The LogStore fixture gives each test an empty home, and its
 * helpers write raw bytes behind the store's back to set up odd contents. Slices are read by
 * passing each slice's `start` back as the next `before`, optionally with the `file` name from the
 * first slice, so that a replaced or shortened file is noticed. The last tests cover LogEvent JSON
 * and emit_log.
 */
#include "services/log_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "services/config.hpp"
#include "services/log_event.hpp"
#include "services/text.hpp"
#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

// A fresh, empty home folder for each test, so the application folder starts out missing.
class LogStore : public twk::testing::TempHomeTest {
 protected:
  fs::path app_dir() const { return home_ / ".tarnwick"; }
  fs::path file(const std::string& source) const { return app_dir() / "logs" / (source + ".log"); }
  // Returns a marked error text instead of failing, so a mismatch shows why the read failed.
  std::string bytes(const fs::path& p) const {
    auto r = read_file_bytes(p, kMaxHostsFileBytes);
    return r ? *r : "<unreadable: " + r.error() + ">";
  }
  // Creates the logs folder if needed and overwrites the whole file.
  void put(const std::string& source, std::string_view content) {
    fs::create_directories(file(source).parent_path());
    ASSERT_TRUE(write_file(file(source), content));
  }

};

using Lines = std::vector<std::string>;

TEST_F(LogStore, FirstAppendCreatesFoldersAndEntriesReadBackWithoutEmptyLines) {
  EXPECT_EQ(log_dir(), app_dir() / "logs");
  // Reading a missing log yields no lines and must leave the application folder uncreated.
  EXPECT_EQ(read_log_lines("client"), Lines{});
  EXPECT_FALSE(fs::exists(app_dir())) << "reading must create nothing";

  ASSERT_TRUE(append_log_entry("client", R"({"time":"t","message":"é","level":"info"})"));
  // Each entry is written with a trailing "\n", and non-ASCII bytes are kept as they are.
  EXPECT_EQ(bytes(file("client")), "{\"time\":\"t\",\"message\":\"é\",\"level\":\"info\"}\n");

  ASSERT_TRUE(append_log_entry("client", "two\nlines"));
  ASSERT_TRUE(append_log_entry("client", ""));
  ASSERT_TRUE(append_log_entry("client", "  "));
  // An entry holding "\n" reads back as two lines; the empty entry's line is dropped, while "  "
  // is kept because only empty lines are.
  EXPECT_EQ(read_log_lines("client"),
            (Lines{R"({"time":"t","message":"é","level":"info"})", "two", "lines", "  "}));
  EXPECT_EQ(read_log_lines("server"), Lines{}) << "sources are separate files";
}

TEST_F(LogStore, CrLfReadsLikeLfAndALoneCrStays) {
  put("client", "a\r\nb\r\n\r\nc");
  put("server", "a\nb\n\nc\n");
  // CRLF and LF read alike, empty lines vanish, and a last line without an end still counts.
  EXPECT_EQ(read_log_lines("client"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(read_log_lines("server"), (Lines{"a", "b", "c"}));
  put("client", "x\ry\n");
  EXPECT_EQ(read_log_lines("client"), (Lines{"x\ry"}));
}

TEST_F(LogStore, InvalidUtf8AnywhereReadsAsEmptyButAppendsGoOn) {
  put("client", "good\nbad \xFF byte\n");
  // One invalid byte anywhere makes the whole read empty, good lines included.
  EXPECT_EQ(read_log_lines("client"), Lines{});
  // Appending does not look at what is already there.
  ASSERT_TRUE(append_log_entry("client", "later"));
  EXPECT_EQ(bytes(file("client")), "good\nbad \xFF byte\nlater\n");
  EXPECT_EQ(read_log_lines("client"), Lines{});
}

TEST_F(LogStore, ClearTruncatesAnExistingFileAndCreatesNothingOtherwise) {
  // Clearing a log that does not exist succeeds and creates nothing.
  ASSERT_TRUE(clear_log_file("server"));
  EXPECT_FALSE(fs::exists(app_dir()));

  ASSERT_TRUE(append_log_entry("server", "one"));
  ASSERT_TRUE(clear_log_file("server"));
  ASSERT_TRUE(fs::exists(file("server")));
  // Clearing truncates to zero bytes but keeps the file.
  EXPECT_EQ(fs::file_size(file("server")), 0u);
  ASSERT_TRUE(append_log_entry("server", "two"));
  EXPECT_EQ(read_log_lines("server"), Lines{"two"});
}

TEST_F(LogStore, FileSystemFailuresCarryTheSystemText) {
  // The application folder is a plain file: the log folder cannot be made.
  ASSERT_TRUE(write_file(app_dir(), "x"));
  Status s = append_log_entry("client", "e");
  ASSERT_FALSE(s);
  // Each message joins a fixed prefix with the system's text and error number.
  EXPECT_EQ(s.error(), "Failed to create log dir: Not a directory (os error 20)");
  fs::remove(app_dir());

  // A folder where the log file should be: it can be neither opened for appending nor cleared.
  fs::create_directories(file("client"));
  s = append_log_entry("client", "e");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to open log file: Is a directory (os error 21)");
  s = clear_log_file("client");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to clear log: Is a directory (os error 21)");
  EXPECT_EQ(read_log_lines("client"), Lines{});
}

TEST_F(LogStore, OnlyPlainSourceNamesReachTheFileSystem) {
  struct Case {
    std::string source;
    std::string message;
  };
  const std::vector<Case> rejected = {
      {"", R"(Invalid log source: "")"},
      {"/", R"(Invalid log source: "/")"},
      {"\\", R"(Invalid log source: "\\")"},
      {"..", R"(Invalid log source: "..")"},
      {"../x", R"(Invalid log source: "../x")"},
      {"/tmp/x", R"(Invalid log source: "/tmp/x")"},
      {"a/b", R"(Invalid log source: "a/b")"},
      {"client.log", R"(Invalid log source: "client.log")"},
      {"client ", R"(Invalid log source: "client ")"},
      {"ünï", R"(Invalid log source: "ünï")"},
      {std::string("a\0b", 3), R"(Invalid log source: "a\u0000b")"},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.message);
    const Status appended = append_log_entry(c.source, "entry");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.message);
    const Status cleared = clear_log_file(c.source);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), c.message);
    EXPECT_EQ(read_log_lines(c.source), Lines{});
  }
  EXPECT_FALSE(fs::exists(app_dir()));
  // None of the rejected calls may create anything anywhere in the home folder.
  EXPECT_TRUE(fs::is_empty(home_)) << "nothing may be written anywhere";

  // Letters, digits, '-' and '_' form accepted names.
  for (const char* ok : {"client", "server", "Tray-2_x"}) {
    ASSERT_TRUE(append_log_entry(ok, "e")) << ok;
    EXPECT_EQ(read_log_lines(ok), Lines{"e"}) << ok;
  }
}

TEST_F(LogStore, JsonOfTheLinesIsWhatAJsonWriterMakesOfThem) {
  const std::vector<std::string> contents = {
      "",
      "\n\r\n",
      R"({"time":"12:00:00","message":"已启动 \"x\" C:\\dir","level":"info"})" "\n",
      std::string("ctl \x01\x1f\x7f \b\f\t nul \0 end\r\n", 23) + "lone\rcr\r\n\r\nlast\r",
      "ünï ☃ 𝄞 日本語\u2028\u2029\nno final line end",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    put("client", content);
    const Lines lines = read_log_lines("client");
    // The JSON must equal what nlohmann::ordered_json's dump makes of the same lines, escaping
    // included.
    EXPECT_EQ(read_log_lines_json("client"), nlohmann::ordered_json(lines).dump());
  }
  put("client", "good\nbad \xFF\n");
  EXPECT_EQ(read_log_lines_json("client"), "[]");
  EXPECT_EQ(read_log_lines_json("missing"), "[]");
  // Invalid content, a missing file, or a refused name all give "[]".
  EXPECT_EQ(read_log_lines_json("../x"), "[]");
}

TEST_F(LogStore, ALogOfAnySizeReadsWhole) {
  // Over 64 MiB, in rows as the page writes them, with one line longer than a read chunk.
  std::string content, json = "[";
  // A 3 MiB line, longer than one read chunk, goes in at row 1000 and takes that row's place.
  const std::string long_line(3 << 20, 'x');
  // Rows are added until the content passes 65 MiB.
  for (int i = 0; content.size() <= (65u << 20); ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) json += ',';
    if (i == 1000) {
      content += long_line + "\n";
      json += '"' + long_line + '"';
      continue;
    }
    content += R"({"time":"2024-05-01 08:00:00","message":"第)" + n +
               R"(行 \"ok\"","level":"success"})" "\n";
    // The file holds \"ok\" (backslash, quote), which as a JSON string becomes \\\"ok\\\".
    json += R"("{\"time\":\"2024-05-01 08:00:00\",\"message\":\"第)" + n +
            R"(行 \\\"ok\\\"\",\"level\":\"success\"}")";
  }
  json += "]";
  put("client", content);
  const std::string got = read_log_lines_json("client");
  // Sizes are compared first so that a mismatch prints two numbers; the 65 MiB strings themselves
  // are compared through EXPECT_TRUE so they are never printed.
  EXPECT_EQ(got.size(), json.size());
  EXPECT_TRUE(got == json) << "the JSON of a large log differs";
  // The content has no empty lines, so the line count equals the number of "\n".
  EXPECT_EQ(read_log_lines("client").size(),
            static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')));
}

// Reads a log slice by slice, newest first, as the page does.
std::vector<LogSlice> all_slices(std::string_view source, std::uint64_t bytes) {
  std::vector<LogSlice> slices;
  std::optional<std::uint64_t> before;
  for (;;) {
    // The first call, with no `before`, gives the newest slice; each later call ends where the
    // last one began.
    slices.push_back(read_log_slice(source, before, bytes));
    // Stops at offset 0, or after 100000 slices if the offsets never reach it.
    if (slices.back().start == 0 || slices.size() > 100000) break;
    before = slices.back().start;
  }
  return slices;
}

TEST_F(LogStore, SlicesNewestFirstCoverTheLogOnceInWholeLines) {
  const std::string long_line = "L" + std::string((1 << 20) + 5, 'y');
  const std::vector<std::string> contents = {
      "a\nbb\nccc\n",
      "a\r\nbb\r\n\r\nccc\r\nno final line end",
      "\n\n\nx\n\n",
      "lone\rcr\r\n\r\n\n\rx\r\r\n日本語 ☃ 𝄞\nlast\r",
      "short\n" + long_line + "\n" + long_line + "\r\nshort again\n" + long_line,
      [] {
        std::string rows;
        for (int i = 0; i < 5000; ++i)
          rows += R"({"time":"t","message":"第)" + std::to_string(i) + R"(行","level":"info"})" +
                  (i % 3 ? "\n" : "\r\n");
        return rows;
      }(),
  };
  for (const std::string& content : contents) {
    put("client", content);
    const Lines lines = read_log_lines("client");
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    // Slice sizes from 1 byte up to 1 GiB, smaller and larger than any line and than the whole
    // file.
    for (const std::uint64_t bytes : {1, 2, 5, 64, 1000, 1 << 16, 1 << 30}) {
      SCOPED_TRACE(::testing::PrintToString(content.substr(0, 40)) + " bytes " +
                   std::to_string(bytes));
      const auto slices = all_slices("client", bytes);
      // The first slice must end at the file's size.
      std::uint64_t end = content.size();
      for (const LogSlice& slice : slices) {
        const auto start = slice.start;
        ASSERT_EQ(slice.end, end) << "each slice ends where the last began";
        ASSERT_TRUE(slice.valid);
        ASSERT_LT(start, end);
        // Every slice starts at offset 0 or right after a "\n".
        ASSERT_TRUE(start == 0 || content[start - 1] == '\n') << "a slice starts a line: " << start;
        const std::string& text = slice.text;
        const auto text_lines = std::count(text.begin(), text.end(), '\n');
        // No bigger than asked, unless a single line is.
        EXPECT_TRUE(end - start <= bytes ||
                    std::count(content.begin() + start, content.begin() + end - 1, '\n') == 0)
            << start << ".." << end;
        // Slice text ends each line with a single "\n": CRLF is normalised, and empty lines are
        // dropped.
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        EXPECT_EQ(text.find("\n\n"), std::string::npos);
        // A slice with no lines covered only line ends.
        EXPECT_TRUE(text_lines > 0 || content.substr(start, end - start).find_first_not_of("\r\n") ==
                                          std::string::npos);
        end = start;
      }
      // Together, the slices reach down to offset 0.
      EXPECT_EQ(end, 0u);
      // Joined oldest first (slices come newest first): built once at the end, as thousands of
      // one-line slices each put in front of the text so far would copy it over and over.
      std::string joined;
      for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice) joined += slice->text;
      EXPECT_TRUE(joined == expected) << "the slices hold every line once, in order";
    }
  }
}

TEST_F(LogStore, ASliceThatIsNotUtf8SaysSoAndAMissingOrShortenedFileEndsTheReading) {
  struct Seen {
    std::uint64_t start, end;
    bool valid;
    std::string text;
    bool operator==(const Seen&) const = default;
  };
  const auto slice = [](std::string_view source, std::optional<std::uint64_t> before) {
    // Slices of at most 5 bytes, unless a single line is longer.
    LogSlice s = read_log_slice(source, before, 5);
    return Seen{s.start, s.end, s.valid, s.text};
  };
  const Seen empty{0, 0, true, ""};
  EXPECT_EQ(slice("client", std::nullopt), empty);
  // A refused name reads like a missing file.
  EXPECT_EQ(slice("../x", std::nullopt), empty);
  EXPECT_FALSE(fs::exists(app_dir())) << "reading must create nothing";

  put("client", "old \xFF\nnew \"q\"\ttab\r\n");
  // The newest slice is the second line, 6..19, longer than 5 because it is one line; its CRLF
  // comes back as "\n".
  EXPECT_EQ(slice("client", std::nullopt), (Seen{6, 19, true, "new \"q\"\ttab\n"}));
  // The older slice covers 0..6, reports valid false, and holds no text because of the 0xFF byte.
  EXPECT_EQ(slice("client", 6), (Seen{0, 6, false, ""}));
  // An offset past the 19-byte end reads as empty, the same as reading a cleared file.
  EXPECT_EQ(slice("client", 20), empty) << "beyond the end: cleared meanwhile";
  EXPECT_EQ(slice("client", 0), empty);
  put("client", "");
  EXPECT_EQ(slice("client", std::nullopt), empty);
}

// A reading of slices is bound to the file it began with: once another file is in its place (one
// renamed over it, or none), or the same file became shorter than when the reading began, an older
// slice says so and holds nothing; and an offset that is not a line start of the file never gives
// a slice that ends inside a line, with or without the file named.
TEST_F(LogStore, AReadingOfSlicesIsBoundToItsFileAndNeverEndsInsideALine) {
  // Lines of width + 1 bytes each, padded with the tag's first letter; old_log is 40 × 31 = 1240
  // bytes.
  const auto rows = [](const std::string& tag, int count, std::size_t width) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string line = tag + " " + std::to_string(i) + " ";
      line.resize(width, tag[0]);
      text += line + "\n";
    }
    return text;
  };
  const std::string old_log = rows("old", 40, 30);    // lines of 31 bytes
  const std::string new_log = rows("new", 100, 45);   // longer, lines of 46 bytes
  struct Case {
    std::string what;
    std::function<void()> meanwhile;
    bool changed;  // with the file named
  };
  const fs::path path = file("client");
  const std::vector<Case> cases = {
      {"appended to", [&] { ASSERT_TRUE(append_log_entry("client", "later")); }, false},
      {"another, longer file renamed over it",
       [&] {
         const fs::path other = path.parent_path() / "other.tmp";
         ASSERT_TRUE(write_file(other, new_log));
         fs::rename(other, path);
       },
       true},
      {"emptied and written longer in place", [&] { put("client", new_log); }, true},
      {"emptied and written shorter in place", [&] { put("client", old_log.substr(0, 93)); }, true},
      {"deleted", [&] { fs::remove(path); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("client", old_log);
    const LogSlice newest = read_log_slice("client", std::nullopt, 100);
    ASSERT_FALSE(newest.changed);
    ASSERT_EQ(newest.end, old_log.size());
    ASSERT_GT(newest.start, 0u);
    ASSERT_FALSE(newest.file.empty());
    c.meanwhile();

    // Passes the name from the first slice, so the store can tell whether this is still the same
    // file.
    const LogSlice older = read_log_slice("client", newest.start, 100, newest.file);
    EXPECT_EQ(older.changed, c.changed);
    if (c.changed) {
      EXPECT_EQ(older.start, 0u);
      EXPECT_EQ(older.end, 0u);
      EXPECT_EQ(older.text, "");
      // Read afresh: the newest slice of what is there now, named anew.
      const LogSlice again = read_log_slice("client", std::nullopt, 100);
      EXPECT_FALSE(again.changed);
      if (fs::exists(path)) {
        EXPECT_NE(again.file, newest.file);
      }
    } else {
      EXPECT_EQ(older.end, newest.start);
      // Even after the append, the name remains that of the first slice.
      EXPECT_EQ(older.file, newest.file) << "the name stays that of the file the reading began with";
      EXPECT_EQ(older.text, old_log.substr(older.start, older.end - older.start));
    }
    // Without the name only what the bytes show is checked: a slice that would end inside a line
    // is refused all the same, one that ends at a line end is read.
    if (fs::exists(path)) {
      const std::string now = bytes(path);
      const LogSlice unbound = read_log_slice("client", newest.start, 100);
      // Checks that the current bytes hold a "\n" just before the old start; the size test keeps
      // the index inside the file.
      const bool line_start = now.size() >= newest.start && now[newest.start - 1] == '\n';
      if (now.size() >= newest.start) {
        EXPECT_EQ(unbound.changed, !line_start);
      }
      if (!unbound.changed) {
        EXPECT_TRUE(unbound.text.empty() || unbound.text.back() == '\n');
        EXPECT_TRUE(unbound.end == 0 || now[unbound.end - 1] == '\n');
      }
    }
  }
  // A name that is not one of ours is another file's.
  put("client", old_log);
  const LogSlice newest = read_log_slice("client", std::nullopt, 100);
  // Names that are malformed in count, sign or shape all count as another file's.
  for (const char* name : {"", "1:2", "x:1:2", "1:2:3:4", "1:2:-3", ":1:2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_log_slice("client", newest.start, 100, std::string_view(name)).changed);
  }
  EXPECT_FALSE(read_log_slice("client", newest.start, 100, newest.file).changed);
  // With no `before`, the name is ignored.
  EXPECT_FALSE(read_log_slice("client", std::nullopt, 100, std::string_view("1:2:3")).changed)
      << "the newest slice is read afresh whatever name comes with it";
}

TEST_F(LogStore, AFifoOrDeviceInPlaceOfTheFileIsRefusedAtOnce) {
  fs::create_directories(file("client").parent_path());
  ASSERT_EQ(::mkfifo(file("client").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", file("server"));
  // Runs each call on its own thread and waits at most 10 seconds, so a blocking open shows as a
  // failure.
  const auto within = [](auto job) {
    auto pending = std::async(std::launch::async, job);
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a log operation blocked";
    return pending.get();
  };
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader at the other end" : "with nobody at the other end");
    // A reader opened without blocking at the FIFO's other end means an open for writing would not
    // block either; the store must refuse it all the same.
    const int held = reader ? ::open(file("client").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    for (const char* source : {"client", "server"}) {
      SCOPED_TRACE(source);
      const Status appended = within([&] { return append_log_entry(source, "e"); });
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), "Failed to open log file: not a regular file");
      const Status cleared = within([&] { return clear_log_file(source); });
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error(), "Failed to clear log: not a regular file");
      EXPECT_EQ(within([&] { return read_log_lines_json(source); }), "[]");
    }
    if (held >= 0) ::close(held);
  }
}

TEST_F(LogStore, ConcurrentAppendsNeverInterleave) {
  // 8 × 200 = 1600 entries of 3000 bytes each; each thread writes only its own letter.
  constexpr int kThreads = 8, kEntries = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string entry(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) (void)append_log_entry("client", entry);
    });
  }
  for (auto& w : writers) w.join();
  const Lines lines = read_log_lines("client");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 3000u);
    // A line mixing letters means two writes interleaved.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "entries got mixed";
  }
}

// ---- Log events

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, std::string>> seen;
  bool throw_on_emit = false;
  void emit(std::string_view event, std::string_view json) override {
    // Makes emit throw, to check that emit_log swallows the failure.
    if (throw_on_emit) throw std::runtime_error("no listener");
    seen.emplace_back(event, json);
  }
};

TEST(LogEventJson, CompactMembersInOrderAndParamsLeftOutWhenAbsent) {
  // Without params the member is left out; with params the order is always key, params, level.
  EXPECT_EQ(LogEvent::make("client.fetchStop", std::nullopt, "info").to_json(),
            R"({"key":"client.fetchStop","level":"info"})");
  EXPECT_EQ(LogEvent::make("server.httpStarted", nlohmann::ordered_json{{"port", 9898}}, "success")
                .to_json(),
            R"({"key":"server.httpStarted","params":{"port":9898},"level":"success"})");
  EXPECT_EQ(LogEvent::make("client.fetchFail",
                           nlohmann::ordered_json{{"error", "写入失败: \"x\"\n"}}, "error")
                .to_json(),
            R"({"key":"client.fetchFail","params":{"error":"写入失败: \"x\"\n"},"level":"error"})");
}

TEST(LogEventJson, EmitSendsTheJsonAndIgnoresAFailingSink) {
  RecordingSink sink;
  const LogEvent e = LogEvent::make("server.stopSuccess", std::nullopt, "info");
  emit_log(sink, kServerLogEvent, e);
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].first, "server-log");
  EXPECT_EQ(sink.seen[0].second, e.to_json());
  sink.throw_on_emit = true;
  // An emit that throws must not escape emit_log.
  EXPECT_NO_THROW(emit_log(sink, kServerLogEvent, e));
}

}  // namespace
