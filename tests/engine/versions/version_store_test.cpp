// The version store on disk: what a write creates, retention and tag
// replacement, reading by tag and "latest", deletion, indexes that name
// files outside the store, a write whose index step fails, a lost index,
// what killed writes and deletes leave, version files no index lists, and
// several threads and processes writing one store.
#include "engine/versions/version_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "engine/base/json.h"
#include "engine/versions/version_file.h"
#include "test_util.h"

extern char** environ;

using namespace sorvan;
using namespace sorvan::test;
namespace fs = std::filesystem;

namespace {

Frame numbers(std::vector<int64_t> v) { return frame_of_column("n", make_i64_column(v)); }

std::vector<int64_t> numbers_of(const Frame& f) {
  std::vector<int64_t> out;
  for (const Block& b : f.blocks) {
    auto v = i64_values(b.columns[0]);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

VersionIndex index_of(const std::string& store) {
  auto r = load_version_index(store);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
  return r ? std::move(r).value() : VersionIndex{};
}

std::vector<uint64_t> seqs(const std::string& store) {
  std::vector<uint64_t> out;
  for (const VersionEntry& e : index_of(store).versions) out.push_back(e.seq);
  return out;
}

std::vector<std::string> data_files(const std::string& store) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(store) / "data")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void write_ok(const Frame& f, const std::string& store, const std::string& tag, int32_t limit = 0) {
  Status s = write_version(f, store, tag, limit);
  ASSERT_TRUE(s.ok()) << tag << ": " << s.error();
}

int64_t read_first(const std::string& store, const std::string& tag) {
  auto r = read_version(store, tag);
  EXPECT_TRUE(r.ok()) << tag << ": " << (r ? "" : r.error());
  if (!r || r->blocks.empty()) return INT64_MIN;
  return numbers_of(*r).at(0);
}

}  // namespace

TEST(VersionStore, FirstWriteCreatesTheStore) {
  TempDir dir;
  const std::string store = dir.file("a/b/sales");
  write_ok(numbers({1, 2, 3}), store, "q3 close/final", 0);
  EXPECT_TRUE(fs::is_directory(fs::path(store) / "data"));
  EXPECT_EQ(data_files(store), (std::vector<std::string>{"v0001_q3_close_final.bin"}));
  VersionIndex idx = index_of(store);
  EXPECT_EQ(idx.store, "sales");
  EXPECT_EQ(idx.next_seq, 2u);
  EXPECT_EQ(idx.max_versions, 10u);
  ASSERT_EQ(idx.versions.size(), 1u);
  const VersionEntry& e = idx.versions[0];
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.tag, "q3 close/final");
  EXPECT_EQ(e.rows, 3u);
  EXPECT_EQ(e.columns, 1u);
  EXPECT_EQ(e.size_bytes, fs::file_size(fs::path(store) / "data" / e.file));
  EXPECT_EQ(e.created_at.size(), 19u);
  EXPECT_EQ(e.created_at[10], 'T');
  // The index text is the pretty form, no temporary file is left.
  EXPECT_EQ(read_file(store + "/VERSIONS.json"), version_index_json(idx));
  EXPECT_FALSE(fs::exists(store + "/VERSIONS.json.tmp"));
  EXPECT_EQ(numbers_of(*read_version(store, "latest")), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(numbers_of(*read_version(store, "q3 close/final")), (std::vector<int64_t>{1, 2, 3}));
}

TEST(VersionStore, RetentionAndTagReplacement) {
  TempDir dir;
  const std::string store = dir.file("s");
  for (int64_t i = 1; i <= 4; ++i) write_ok(numbers({i}), store, "t" + std::to_string(i), 3);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(data_files(store), (std::vector<std::string>{"v0002_t2.bin", "v0003_t3.bin", "v0004_t4.bin"}));
  EXPECT_EQ(read_first(store, "latest"), 4);
  EXPECT_FALSE(read_version(store, "t1").ok());

  // The same tag again: the earlier entry and its file go, a new sequence
  // number comes, and "latest" reads the rewritten tag.
  write_ok(numbers({33}), store, "t3", 3);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2, 4, 5}));
  EXPECT_EQ(data_files(store), (std::vector<std::string>{"v0002_t2.bin", "v0004_t4.bin", "v0005_t3.bin"}));
  EXPECT_EQ(read_first(store, "latest"), 33);
  EXPECT_EQ(read_first(store, "t3"), 33);

  // Raising, then lowering the limit: the oldest go before the new one.
  for (int64_t i = 6; i <= 7; ++i) write_ok(numbers({i}), store, "u" + std::to_string(i), 10);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2, 4, 5, 6, 7}));
  write_ok(numbers({8}), store, "u8", 3);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(index_of(store).max_versions, 3u);
  EXPECT_EQ(data_files(store).size(), 3u);

  // Tags differing in a space and an underscore share all but the sequence.
  write_ok(numbers({9}), store, "a b", 3);
  write_ok(numbers({10}), store, "a_b", 3);
  EXPECT_EQ(index_of(store).versions[1].file, "v0009_a_b.bin");
  EXPECT_EQ(index_of(store).versions[2].file, "v0010_a_b.bin");
  EXPECT_EQ(read_first(store, "a b"), 9);
  EXPECT_EQ(read_first(store, "a_b"), 10);
}

TEST(VersionStore, ReadListDeleteOnEmptyAndMissingStores) {
  TempDir dir;
  const std::string missing = dir.file("nothing/here");
  auto r = read_version(missing, "latest");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Version store is empty");
  EXPECT_EQ(*list_versions(missing), "[]");
  Status d = delete_version(missing, "x");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Version tag 'x' not found");
  EXPECT_FALSE(fs::exists(dir.file("nothing")));

  const std::string store = dir.file("s");
  write_ok(numbers({1}), store, "only");
  write_ok(numbers({2}), store, "latest");
  EXPECT_EQ(read_first(store, "latest"), 2);
  auto nf = read_version(store, "zz");
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error(), "Version tag 'zz' not found");
  EXPECT_EQ(nf.error_kind(), ErrorKind::NotFound);
  ASSERT_TRUE(delete_version(store, "latest").ok());  // a plain tag for delete
  ASSERT_TRUE(delete_version(store, "only").ok());
  EXPECT_TRUE(data_files(store).empty());
  VersionIndex idx = index_of(store);
  EXPECT_TRUE(idx.versions.empty());
  EXPECT_EQ(idx.next_seq, 3u);
  EXPECT_EQ(*list_versions(store), "[]");
  EXPECT_EQ(read_version(store, "latest").error(), "Version store is empty");
  EXPECT_EQ(delete_version(store, "only").error(), "Version tag 'only' not found");

  write_ok(numbers({3}), store, "again");
  const std::string listed = *list_versions(store);
  auto parsed = json::parse(listed);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->items.size(), 1u);
  EXPECT_EQ(parsed->items[0].get("seq")->uint_value, 3u);
  EXPECT_EQ(listed, version_entries_json(index_of(store).versions));
}

TEST(VersionStore, TwoBlockFrameReadsBackWithItsNulls) {
  TempDir dir;
  Frame f;
  for (auto [vals, valid] : {std::pair<std::vector<int64_t>, std::string>{{1, 0, 3}, std::string("\1\0\1", 3)},
                             {{0, 5, 6, 0}, std::string("\0\1\1\0", 4)}}) {
    Column c = make_i64_column(vals);
    c.validity.emplace(reinterpret_cast<const uint8_t*>(valid.data()), valid.size());
    std::vector<Column> cols;
    cols.push_back(std::move(c));
    ASSERT_TRUE(add_block(f, make_block({"n"}, std::move(cols))).ok());
  }
  write_ok(f, dir.file("s"), "two");
  EXPECT_EQ(index_of(dir.file("s")).versions[0].rows, 7u);
  auto back = read_version(dir.file("s"), "two");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->total_rows, 7u);
  const Column& c = back->blocks[0].columns[0];
  std::vector<int> nulls;
  for (uint64_t i = 0; i < c.len; ++i)
    if (!c.is_valid(i)) nulls.push_back(static_cast<int>(i));
  EXPECT_EQ(nulls, (std::vector<int>{1, 3, 6}));
}

// An index that names a file outside the store fails every operation before
// anything is read or deleted.
TEST(VersionStore, IndexNamingFilesOutsideTheStore) {
  TempDir dir;
  const std::string store = dir.file("s");
  write_ok(numbers({1}), store, "a");
  const std::string victim = dir.file("x");
  write_file(victim, "keep me");
  const std::string good_index = read_file(store + "/VERSIONS.json");
  for (const std::string& bad : {std::string("../x"), std::string("/etc/passwd"), victim}) {
    std::string text = good_index;
    text.replace(text.find("v0001_a.bin"), 11, bad);
    write_file(store + "/VERSIONS.json", text);
    const std::string want = "Cannot parse VERSIONS.json: invalid value: string " + json::quote(bad) +
                             ", expected a version file name";
    auto r = read_version(store, "a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
    EXPECT_EQ(delete_version(store, "a").error().rfind(want, 0), 0u);
    EXPECT_EQ(write_version(numbers({2}), store, "a", 1).error().rfind(want, 0), 0u);
    EXPECT_FALSE(list_versions(store).ok());
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(store + "/VERSIONS.json"), text);
  }
  // A planted link inside the data directory is not followed.
  write_file(store + "/VERSIONS.json", good_index);
  fs::remove(fs::path(store) / "data" / "v0001_a.bin");
  fs::create_symlink(victim, fs::path(store) / "data" / "v0001_a.bin");
  auto r = read_version(store, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot read 'v0001_a.bin': not a regular file");
  // A listed file that does not decode is named too, with the decoder's reason and kind.
  fs::remove(fs::path(store) / "data" / "v0001_a.bin");
  write_file(store + "/data/v0001_a.bin", "SRVNVER1\x01");
  r = read_version(store, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot read 'v0001_a.bin': SRVNVER1: unexpected EOF");
  EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
}

// A write whose index step fails (as a crash between the version file and the
// index would) leaves the store as it was: every earlier version listed and
// readable, the retired ones included, and no file of the failed write.
TEST(VersionStore, FailedIndexWriteKeepsTheStore) {
  TempDir dir;
  const std::string store = dir.file("s");
  for (int64_t i = 1; i <= 3; ++i) write_ok(numbers({i}), store, "t" + std::to_string(i), 3);
  const std::string before = read_file(store + "/VERSIONS.json");
  fs::create_directory(store + "/VERSIONS.json.tmp");  // the index cannot be written
  Status s = write_version(numbers({4}), store, "t4", 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Cannot write VERSIONS.json: Is a directory (os error 21)");
  EXPECT_EQ(read_file(store + "/VERSIONS.json"), before);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 3}));
  for (int64_t i = 1; i <= 3; ++i) EXPECT_EQ(read_first(store, "t" + std::to_string(i)), i);
  EXPECT_EQ(data_files(store), (std::vector<std::string>{"v0001_t1.bin", "v0002_t2.bin", "v0003_t3.bin"}));

  // The same for a version file that cannot be written.
  fs::remove(store + "/VERSIONS.json.tmp");
  fs::create_directory(store + "/data/v0004_t4.bin.tmp");
  fs::create_directory(store + "/data/v0004_t4.bin.tmp/x");
  s = write_version(numbers({4}), store, "t4", 3);
  // The leftover sweep cannot remove a directory: the write reports it.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Cannot write version file 'v0004_t4.bin': Is a directory (os error 21)");
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 3}));
  fs::remove_all(store + "/data/v0004_t4.bin.tmp");
  write_ok(numbers({4}), store, "t4", 3);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2, 3, 4}));
}

namespace {

// The store's files: VERSIONS.json (absent: no entry) and every entry of
// "data", name to bytes ("<dir>" for a directory).
using StoreFiles = std::map<std::string, std::string>;

StoreFiles store_files(const std::string& store) {
  StoreFiles out;
  if (fs::exists(store + "/VERSIONS.json")) out["VERSIONS.json"] = read_file(store + "/VERSIONS.json");
  for (const std::string& name : data_files(store)) {
    const std::string path = store + "/data/" + name;
    out["data/" + name] = fs::is_directory(path) ? "<dir>" : read_file(path);
  }
  return out;
}

void put_store_files(const std::string& store, const StoreFiles& files) {
  fs::create_directories(store + "/data");
  for (const auto& [name, bytes] : files) write_file(store + "/" + name, bytes);
}

}  // namespace

// A store whose index is gone while "data" holds versions (deleted, lost in
// a copy) is not taken for a new one: a write fails with one line and leaves
// every file as it was, leftovers of an unfinished write included. An index
// that is there but unreadable fails the same way, as it always has.
TEST(VersionStore, LostIndexKeepsEveryVersion) {
  TempDir dir;
  const std::string store = dir.file("s");
  write_ok(numbers({1}), store, "t1");
  write_ok(numbers({2}), store, "t2");
  const std::string index = read_file(store + "/VERSIONS.json");
  fs::remove(store + "/VERSIONS.json");
  const StoreFiles before = store_files(store);
  Status s = write_version(numbers({3}), store, "t3", 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "VERSIONS.json is missing but data holds 2 version files ('v0001_t1.bin' and 1 more); they are kept and "
            "nothing was written");
  EXPECT_EQ(store_files(store), before);
  // Leftovers of a write interrupted before the index went are not touched
  // either: without an index nothing tells them from the versions.
  write_file(store + "/data/v0003_t3.bin", "complete, never indexed");
  write_file(store + "/data/v0003_t3.bin.pending", "");
  write_file(store + "/data/v0004_t4.bin.tmp", "partial");
  const StoreFiles with_leftovers = store_files(store);
  EXPECT_EQ(write_version(numbers({3}), store, "t3", 0).error(),
            "VERSIONS.json is missing but data holds 3 version files ('v0001_t1.bin' and 2 more); they are kept and "
            "nothing was written");
  EXPECT_EQ(store_files(store), with_leftovers);

  // Once the index is back, the next write settles the leftovers and the
  // versions are all there.
  write_file(store + "/VERSIONS.json", index);
  write_ok(numbers({4}), store, "t4");
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(data_files(store), (std::vector<std::string>{"v0001_t1.bin", "v0002_t2.bin", "v0003_t4.bin"}));
  for (int64_t i : {1, 2, 4}) EXPECT_EQ(read_first(store, "t" + std::to_string(i)), i);

  // One version file: the same, in the singular.
  const std::string one = dir.file("one");
  write_ok(numbers({1}), one, "only");
  fs::remove(one + "/VERSIONS.json");
  EXPECT_EQ(write_version(numbers({2}), one, "b", 0).error(),
            "VERSIONS.json is missing but data holds 1 version file ('v0001_only.bin'); it is kept and nothing was "
            "written");
  EXPECT_EQ(data_files(one), (std::vector<std::string>{"v0001_only.bin"}));

  // An empty, cut or foreign index.
  for (const std::string& bad : {std::string(""), index.substr(0, index.size() / 2), std::string("PAR1")}) {
    write_file(store + "/VERSIONS.json", bad);
    const StoreFiles kept = store_files(store);
    Status w = write_version(numbers({5}), store, "t5", 0);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().rfind("Cannot parse VERSIONS.json: ", 0), 0u) << w.error();
    EXPECT_EQ(store_files(store), kept);
  }
}

// Every state a crash of a write or a delete can leave, laid out by hand
// (the marks are what the operation makes before it changes the index),
// then one more write: what the unfinished operation left is gone, the
// versions of the index on disk are all there and read back.
TEST(VersionStore, KilledWritesAndDeletesLeaveNothingBehind) {
  TempDir dir;
  // The store before: t1 and t2, with a limit of 2, so a write of t3
  // retires t1. The states after that write and after a delete of t2.
  const std::string base = dir.file("base");
  write_ok(numbers({1}), base, "t1", 2);
  write_ok(numbers({2}), base, "t2", 2);
  const StoreFiles b = store_files(base);
  const std::string written = dir.file("written");
  fs::copy(base, written, fs::copy_options::recursive);
  write_ok(numbers({3}), written, "t3", 2);
  const StoreFiles w = store_files(written);
  const std::string deleted = dir.file("deleted");
  fs::copy(base, deleted, fs::copy_options::recursive);
  ASSERT_TRUE(delete_version(deleted, "t2").ok());
  const StoreFiles d = store_files(deleted);
  const std::string i0 = b.at("VERSIONS.json"), i1 = w.at("VERSIONS.json"), i2 = d.at("VERSIONS.json");
  const std::string v1 = b.at("data/v0001_t1.bin"), v2 = b.at("data/v0002_t2.bin"), v3 = w.at("data/v0003_t3.bin");
  const std::string mark1 = "data/v0001_t1.bin.pending", mark2 = "data/v0002_t2.bin.pending",
                    mark3 = "data/v0003_t3.bin.pending";

  struct Crash {
    const char* what;
    StoreFiles files;                   // the store as the crash left it
    std::vector<std::string> after;     // "data" after the next write (of t4, limit 10)
    std::vector<int64_t> readable;      // the versions then listed, by their value
  };
  const std::vector<Crash> crashes = {
      {"write: marks made",
       {{"VERSIONS.json", i0}, {"data/v0001_t1.bin", v1}, {"data/v0002_t2.bin", v2}, {mark1, ""}, {mark3, ""}},
       {"v0001_t1.bin", "v0002_t2.bin", "v0003_t4.bin"}, {1, 2, 4}},
      {"write: new file half written",
       {{"VERSIONS.json", i0}, {"data/v0001_t1.bin", v1}, {"data/v0002_t2.bin", v2}, {mark1, ""}, {mark3, ""},
        {"data/v0003_t3.bin.tmp", v3.substr(0, v3.size() / 2)}},
       {"v0001_t1.bin", "v0002_t2.bin", "v0003_t4.bin"}, {1, 2, 4}},
      {"write: new file named, index half written",
       {{"VERSIONS.json", i0}, {"VERSIONS.json.tmp", i1.substr(0, 40)}, {"data/v0001_t1.bin", v1},
        {"data/v0002_t2.bin", v2}, {mark1, ""}, {mark3, ""}, {"data/v0003_t3.bin", v3}},
       {"v0001_t1.bin", "v0002_t2.bin", "v0003_t4.bin"}, {1, 2, 4}},
      {"write: index written, retired file not yet deleted",
       {{"VERSIONS.json", i1}, {"data/v0001_t1.bin", v1}, {"data/v0002_t2.bin", v2}, {mark1, ""}, {mark3, ""},
        {"data/v0003_t3.bin", v3}},
       {"v0002_t2.bin", "v0003_t3.bin", "v0004_t4.bin"}, {2, 3, 4}},
      {"write: retired file deleted, marks left",
       {{"VERSIONS.json", i1}, {"data/v0002_t2.bin", v2}, {mark1, ""}, {mark3, ""}, {"data/v0003_t3.bin", v3}},
       {"v0002_t2.bin", "v0003_t3.bin", "v0004_t4.bin"}, {2, 3, 4}},
      {"write: one mark left",
       {{"VERSIONS.json", i1}, {"data/v0002_t2.bin", v2}, {mark3, ""}, {"data/v0003_t3.bin", v3}},
       {"v0002_t2.bin", "v0003_t3.bin", "v0004_t4.bin"}, {2, 3, 4}},
      {"delete: mark made",
       {{"VERSIONS.json", i0}, {"data/v0001_t1.bin", v1}, {"data/v0002_t2.bin", v2}, {mark2, ""}},
       {"v0001_t1.bin", "v0002_t2.bin", "v0003_t4.bin"}, {1, 2, 4}},
      {"delete: index written, file not yet deleted",
       {{"VERSIONS.json", i2}, {"data/v0001_t1.bin", v1}, {"data/v0002_t2.bin", v2}, {mark2, ""}},
       {"v0001_t1.bin", "v0003_t4.bin"}, {1, 4}},
      {"delete: file deleted, mark left",
       {{"VERSIONS.json", i2}, {"data/v0001_t1.bin", v1}, {mark2, ""}},
       {"v0001_t1.bin", "v0003_t4.bin"}, {1, 4}},
      {"first write of a store: new file half written",
       {{"data/v0001_t1.bin.pending", ""}, {"data/v0001_t1.bin.tmp", v1.substr(0, 9)}},
       {"v0001_t4.bin"}, {4}},
      {"first write of a store: new file named, no index yet",
       {{"data/v0001_t1.bin.pending", ""}, {"data/v0001_t1.bin", v1}},
       {"v0001_t4.bin"}, {4}},
  };
  int n = 0;
  for (const Crash& c : crashes) {
    const std::string store = dir.file("crash" + std::to_string(n++));
    put_store_files(store, c.files);
    write_ok(numbers({4}), store, "t4", 10);
    EXPECT_EQ(data_files(store), c.after) << c.what;
    std::vector<int64_t> values;
    for (const VersionEntry& e : index_of(store).versions) values.push_back(read_first(store, e.tag));
    EXPECT_EQ(values, c.readable) << c.what;
  }
}

// Version files that no index lists and no mark names stay, whatever their
// sequence number: here the versions written after the backup of an index
// that was then restored, beside files of other names. A new version takes
// a sequence number above all of them, so it never takes one's name.
TEST(VersionStore, UnlistedVersionFilesStay) {
  TempDir dir;
  const std::string store = dir.file("s");
  write_ok(numbers({1}), store, "a");
  write_ok(numbers({2}), store, "b");
  const std::string backup = read_file(store + "/VERSIONS.json");
  write_ok(numbers({3}), store, "c");
  write_ok(numbers({4}), store, "d");
  write_file(store + "/VERSIONS.json", backup);  // lists a and b, next_seq 3
  write_file(store + "/data/v0000_e.bin", "below every sequence number");
  write_file(store + "/data/v99999999999999999999_f.bin", "beyond 64 bits");
  write_file(store + "/data/notes.txt", "the user's");
  write_file(store + "/data/v0001_a.bin.bak", "the user's too");
  fs::create_directory(store + "/data/v0002_dir.bin");
  const StoreFiles before = store_files(store);
  write_ok(numbers({33}), store, "c");
  StoreFiles after = store_files(store);
  ASSERT_EQ(after.count("data/v0005_c.bin"), 1u);
  after.erase("data/v0005_c.bin");
  after.erase("VERSIONS.json");
  StoreFiles kept = before;
  kept.erase("VERSIONS.json");
  EXPECT_EQ(after, kept);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(index_of(store).next_seq, 6u);
  EXPECT_EQ(read_first(store, "c"), 33);
  EXPECT_EQ(read_first(store, "a"), 1);
  // A tag the restored index lists is replaced as always.
  write_ok(numbers({22}), store, "b");
  EXPECT_FALSE(fs::exists(store + "/data/v0002_b.bin"));
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 5, 6}));
}

// When the last sequence number is taken, a write fails with a line that
// names what holds it and says what to do; the store is left as it was, and
// doing what the line says lets the next write through.
TEST(VersionStore, ExhaustedSequenceNamesItsCause) {
  TempDir dir;
  const std::string last = "18446744073709551615";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> cause;  // applied to a store holding version "a"
    std::string line;                               // the error, "{store}" for the store path
    std::function<void(const std::string&)> mend;
  };
  const std::string stray = "v" + last + "_x.bin";
  const std::string listed = "v" + last + "_a.bin";
  const std::vector<Case> cases = {
      {"a file no version lists",
       [&](const std::string& s) { write_file(s + "/data/" + stray, "not a version"); },
       "Version sequence numbers are exhausted: '{store}/data/" + stray + "' carries the last sequence number (" +
           last + ") and no version lists it; remove it or rename it to a lower number to write again",
       [&](const std::string& s) { fs::rename(s + "/data/" + stray, s + "/data/v0007_x.bin"); }},
      {"a listed version",
       [&](const std::string& s) {
         std::string text = read_file(s + "/VERSIONS.json");
         text.replace(text.find("v0001_a.bin"), 11, listed);
         write_file(s + "/VERSIONS.json", text);
         fs::rename(s + "/data/v0001_a.bin", s + "/data/" + listed);
       },
       "Version sequence numbers are exhausted: version 'a' ('{store}/data/" + listed +
           "') carries the last sequence number (" + last + "); delete that version to write again",
       [&](const std::string& s) { ASSERT_TRUE(delete_version(s, "a").ok()); }},
      {"the index's next_seq",
       [&](const std::string& s) {
         std::string text = read_file(s + "/VERSIONS.json");
         const std::string from = "\"next_seq\": 2";
         ASSERT_NE(text.find(from), std::string::npos) << text;
         text.replace(text.find(from), from.size(), "\"next_seq\": " + last);
         write_file(s + "/VERSIONS.json", text);
       },
       "Version sequence numbers are exhausted: '{store}/VERSIONS.json' gives next_seq " + last +
           "; set next_seq there to one above the highest sequence number of its versions to write again",
       [&](const std::string& s) {
         std::string text = read_file(s + "/VERSIONS.json");
         text.replace(text.find(last), last.size(), "2");
         write_file(s + "/VERSIONS.json", text);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string store = dir.file("s" + std::to_string(n++));
    write_ok(numbers({1}), store, "a");
    c.cause(store);
    const StoreFiles before = store_files(store);
    Status s = write_version(numbers({2}), store, "b", 0);
    ASSERT_FALSE(s.ok()) << c.what;
    std::string want = c.line;
    want.replace(want.find("{store}"), 7, store);
    EXPECT_EQ(s.error(), want) << c.what;
    EXPECT_EQ(store_files(store), before) << c.what;
    c.mend(store);
    write_ok(numbers({2}), store, "b");
    EXPECT_EQ(read_first(store, "b"), 2) << c.what;
  }
}

// A store written before version files carried checksums still reads: its
// file (a seed of the fuzz corpus written by the first form) in place of a
// version's.
TEST(VersionStore, FirstFormFilesInAStoreRead) {
  TempDir dir;
  const std::string store = dir.file("s");
  write_ok(numbers({1}), store, "old");
  const std::string old = read_file(std::string(SORVAN_SOURCE_DIR) + "/fuzz/corpus/version_file/every_type.bin");
  ASSERT_EQ(old.substr(0, 8), "SRVNVER1");
  write_file(store + "/data/v0001_old.bin", old);
  auto r = read_version(store, "old");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_rows, 3u);
  EXPECT_EQ(r->schema->column_names.size(), 8u);
  // Writing next to it keeps it.
  write_ok(numbers({2}), store, "new");
  EXPECT_EQ(read_file(store + "/data/v0001_old.bin"), old);
  EXPECT_EQ(read_first(store, "new"), 2);
}

TEST(VersionStore, ThreadsWritingOneStoreLoseNothing) {
  TempDir dir;
  const std::string store = dir.file("s");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(write_version(numbers({t * 100 + i}), store, fmt::format("t{}_{}", t, i), 1000).ok());
    });
  for (auto& th : threads) th.join();
  VersionIndex idx = index_of(store);
  EXPECT_EQ(idx.versions.size(), 40u);
  EXPECT_EQ(idx.next_seq, 41u);
  EXPECT_EQ(data_files(store).size(), 40u);
}

// One writer process of the test below: writes 20 versions to the store
// named in the environment (skipped when run on its own).
TEST(VersionStoreProcess, Writer) {
  const char* store = std::getenv("SORVAN_VERSION_WRITER_STORE");
  const char* id = std::getenv("SORVAN_VERSION_WRITER_ID");
  if (!store || !id) GTEST_SKIP() << "run by VersionStore.ProcessesWritingOneStoreLoseNothing";
  const int w = std::atoi(id);
  for (int i = 0; i < 20; ++i) {
    Status s = write_version(numbers({w * 1000 + i}), store, fmt::format("w{}_{}", w, i), 1000);
    ASSERT_TRUE(s.ok()) << s.error();
  }
}

TEST(VersionStore, ProcessesWritingOneStoreLoseNothing) {
  TempDir dir;
  const std::string store = dir.file("s");
  std::vector<pid_t> pids;
  for (int w = 0; w < 8; ++w) {
    std::string e_store = "SORVAN_VERSION_WRITER_STORE=" + store;
    std::string e_id = "SORVAN_VERSION_WRITER_ID=" + std::to_string(w);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(e_store.data());
    env.push_back(e_id.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=VersionStoreProcess.Writer";
    std::string brief = "--gtest_brief=1";  // only failures are printed
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), brief.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  VersionIndex idx = index_of(store);
  ASSERT_EQ(idx.versions.size(), 160u);
  EXPECT_EQ(idx.next_seq, 161u);
  for (const VersionEntry& e : idx.versions) {
    const int w = e.tag[1] - '0';
    const int i = std::atoi(e.tag.c_str() + 3);
    EXPECT_EQ(read_first(store, e.tag), w * 1000 + i) << e.tag;
  }
}
