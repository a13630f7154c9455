// The firmware package reader on real zip archives written here with the toolkit's zip writer,
// stored and deflated entries mixed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "tests/support/fifo.h"
#include "tests/support/test_packages.h"
#include "ui/firmware/firmwarepackage.h"

namespace {

using Bytes = std::string;
using Item = sim::PackageEntry;

using List = FirmwareUpdateList;
using Text = std::unique_ptr<char[]>;

// Makes n bytes from a Mersenne Twister seeded with seed, so a later call with the same seed
// rebuilds the same bytes, as the CRC case does to find stored data inside the archive; each byte
// is the low 8 bits of one draw.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
}

// Compressible but not trivial: text lines with counters.
Bytes textBytes(size_t n) {
    Bytes b;
    // Lines differ by a counter, i * 7919 modulo 100003: i = 0 gives "block 0 of the image", i = 1
    // gives "block 7919 of the image" and i = 13 gives 102947 mod 100003 = 2944. The shared words
    // let deflate shrink the data, while the counters keep it from being one repeated run.
    for (unsigned i = 0; b.size() < n; ++i) b += "block " + std::to_string(i * 7919u % 100003u) + " of the image\n";
    // Cuts the last line so the result is exactly n bytes, which usually ends it mid-line; n = 0
    // gives an empty string because the loop never runs.
    b.resize(n);
    return b;
}

// Creates the toolkit's library state before the first test and destroys it after the last, since
// the zip streams used here rely on it.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { init.reset(new wxInitializer()); }
    void TearDown() override { init.reset(); }

private:
    std::unique_ptr<wxInitializer> init;
};
// Registration runs during static initialization; gtest takes ownership of the environment, and
// the returned pointer is not used further.
const auto* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

class FirmwarePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the trailing six X's and replaces them in place, so afterwards the buffer
        // of pattern holds the created directory's name.
        std::string pattern = ::testing::TempDir() + "orva-fw-XXXXXX";
        // A fatal failure in SetUp skips the test body, so no test runs with an unset dir.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    // Deletes the directory together with every archive and file the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Writes items with the package writer, checks that each entry got the compression method its
    // flag asks for, and returns the path; EXPECT is used because fatal assertions cannot appear
    // in a function that returns a value.
    std::string writeZip(const std::vector<Item>& items, const std::string& name = "package.zip") {
        const std::string p = path(name);
        EXPECT_TRUE(sim::writePackage(p, items));
        expectMethods(p, items);
        return p;
    }

    // The writer stores an entry that deflate would not shrink; make sure the mix is real.
    static void expectMethods(const std::string& p, const std::vector<Item>& items) {
        // The zip stream takes ownership of the file stream it is given and deletes it with
        // itself.
        wxZipInputStream zip(new wxFFileInputStream(p, "rb"));
        // Entries are matched to items by position, so this relies on the writer emitting them in
        // the order of items; a missing entry fails at the null check.
        for (const Item& item : items) {
            std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
            ASSERT_NE(entry, nullptr);
            // Entries with no data are skipped, so a 0-byte entry may carry either method.
            if (!item.data.empty()) {
                EXPECT_EQ(entry->GetMethod(), item.deflate ? wxZIP_METHOD_DEFLATE : wxZIP_METHOD_STORE) << item.name;
            }
        }
    }

    // Images with a little content each, even entries stored, odd ones deflated.
    std::string writeImages(const std::vector<std::string>& names) {
        std::vector<Item> items;
        // Entry i gets 300 + i bytes of text and is deflated when i is odd: for names {"a", "b"},
        // "a" holds 300 stored bytes and "b" holds 301 deflated bytes.
        for (size_t i = 0; i < names.size(); ++i)
            items.push_back({names[i], textBytes(300 + i), i % 2 == 1});
        return writeZip(items);
    }

    // Writes content as is, without zip framing, for archives made by other tools, damaged copies
    // and files that are no archive.
    std::string writeFile(const std::string& name, const Bytes& content) {
        const std::string p = path(name);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete once the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::string dir;
};

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
Bytes readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the stream the way the flash operation does, in blocks, until it stops giving bytes.
Bytes readAll(wxInputStream* in) {
    Bytes out;
    char block[4096];
    for (;;) {
        // Read may deliver fewer bytes than asked, so the count is taken from LastRead, not from
        // the block size.
        in->Read(block, sizeof block);
        const size_t n = in->LastRead();
        // The bytes of a final short read are kept before the loop decides to stop.
        out.append(block, n);
        // The stream's last error state is left for the caller, which checks for wxSTREAM_EOF to
        // tell a clean end from a failure.
        if (n == 0 || !in->IsOk()) break;
    }
    return out;
}


// Board status in the order selectUpdates takes its arguments: TX link type, whether an RX status
// exists, TX board and version, RX board and version.
struct Boards {
    uint8_t txType;
    bool rxPresent;
    uint8_t txBoard;
    uint16_t txVersion;
    uint8_t rxBoard;
    uint16_t rxVersion;
};

// One record the walk should produce; currentRevision is the running version of the board the
// image is for, TX or RX as isRx says.
struct Expected {
    const char* name;
    uint16_t board;
    uint16_t revision;
    uint16_t currentRevision;
    bool isRx;
};

// One table row: the archive's entry names, the board status, and either a refused package or the
// records in their expected order.
struct SelectionCase {
    const char* what;
    std::vector<std::string> entries;
    Boards boards;
    bool null;  // the walk refuses the package
    std::vector<Expected> list;
};

const bool RX = true;
const bool TX = false;
const Boards hdmi3{0, false, 3, 5, 0, 0};           // HDMI link, TX board 3 runs 5, no RX status
const Boards optical3{1, false, 3, 5, 0, 0};        // optical link
const Boards hdmi3rx2{0, true, 3, 5, 2, 1};         // and RX board 2 runs 1
const Boards unknownLink3rx2{2, true, 3, 5, 2, 1};  // a TX type that matches no TX image

// Built on the first call and kept for the process; each case carries its own trace text.
const std::vector<SelectionCase>& selectionCases() {
    static const std::vector<SelectionCase> cases = {
        {"HDMI TX image newer than the board", {"QUCA-3-Rev-6.rbf"}, hdmi3, false,
         {{"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"TX image the board runs is dropped", {"QUCA-3-Rev-6.rbf"}, {0, false, 3, 6, 0, 0}, false, {}},
        {"TX image older than the board is offered", {"QUCA-3-Rev-6.rbf"}, {0, false, 3, 7, 0, 0}, false,
         {{"QUCA-3-Rev-6.rbf", 3, 6, 7, TX}}},
        {"board number compared in its low 8 bits", {"QUCA-259-Rev-6.rbf"}, hdmi3, false,
         {{"QUCA-259-Rev-6.rbf", 259, 6, 5, TX}}},
        {"revision kept in its low 16 bits", {"QUCA-3-Rev-65542.rbf"}, hdmi3, false,
         {{"QUCA-3-Rev-65542.rbf", 3, 6, 5, TX}}},
        {"revision 65542 equals version 6", {"QUCA-3-Rev-65542.rbf"}, {0, false, 3, 6, 0, 0}, false, {}},
        {"signed and spaced numbers read as sscanf does", {"QUCA- +3-Rev--1.rbf"}, hdmi3, false,
         {{"QUCA- +3-Rev--1.rbf", 3, 65535, 5, TX}}},
        {"text after the revision", {"QUCA-3-Rev-6-beta.rbf"}, hdmi3, false,
         {{"QUCA-3-Rev-6-beta.rbf", 3, 6, 5, TX}}},
        {"two HDMI images for the board", {"QUCA-3-Rev-6.rbf", "QUCA-3-Rev-7.rbf"}, hdmi3, true, {}},
        {"two HDMI images for the board by its low 8 bits", {"QUCA-3-Rev-6.rbf", "QUCA-259-Rev-7.rbf"}, hdmi3, true,
         {}},
        {"a duplicate counts even if the board runs the first", {"QUCA-3-Rev-5.rbf", "QUCA-3-Rev-7.rbf"}, hdmi3, true,
         {}},
        {"images for other boards are skipped",
         {"QUCA-4-Rev-7.rbf", "QUCA-3-Rev-6.rbf", "QUCA-4-Rev-8.rbf", "QUCA-5-Rev-1.rbf"}, hdmi3, false,
         {{"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"optical link takes QUCO only", {"QUCA-3-Rev-6.rbf", "QUCO-3-Rev-7.rbf"}, optical3, false,
         {{"QUCO-3-Rev-7.rbf", 3, 7, 5, TX}}},
        {"optical link ignores HDMI duplicates", {"QUCA-3-Rev-6.rbf", "QUCA-3-Rev-7.rbf"}, optical3, false, {}},
        {"two optical images for the board", {"QUCO-3-Rev-6.rbf", "QUCO-3-Rev-7.rbf"}, optical3, true, {}},
        {"HDMI link ignores QUCO", {"QUCO-3-Rev-6.rbf", "QUCO-3-Rev-7.rbf"}, hdmi3, false, {}},
        {"TX type 2 takes no TX image", {"QUCA-3-Rev-6.rbf", "QUCO-3-Rev-7.rbf", "QUBA-2-Rev-9.rbf"}, unknownLink3rx2,
         false, {{"QUBA-2-Rev-9.rbf", 2, 9, 1, RX}}},
        {"RX images unseen without an RX status", {"QUBA-2-Rev-9.rbf", "QUBA-2-Rev-10.rbf", "QUCA-3-Rev-6.rbf"}, hdmi3,
         false, {{"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"RX image for the RX board", {"QUBA-2-Rev-9.rbf"}, hdmi3rx2, false, {{"QUBA-2-Rev-9.rbf", 2, 9, 1, RX}}},
        {"RX image for another RX board", {"QUBA-7-Rev-9.rbf"}, hdmi3rx2, false, {}},
        {"two RX images for the RX board", {"QUBA-2-Rev-9.rbf", "QUBA-2-Rev-10.rbf"}, hdmi3rx2, true, {}},
        {"RX image first when the archive lists TX first", {"QUCA-3-Rev-6.rbf", "QUBA-2-Rev-9.rbf"}, hdmi3rx2, false,
         {{"QUBA-2-Rev-9.rbf", 2, 9, 1, RX}, {"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"RX image first when the archive lists it first", {"QUBA-2-Rev-9.rbf", "QUCA-3-Rev-6.rbf"}, hdmi3rx2, false,
         {{"QUBA-2-Rev-9.rbf", 2, 9, 1, RX}, {"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"RX image the board runs leaves the TX image", {"QUCA-3-Rev-6.rbf", "QUBA-2-Rev-1.rbf"}, hdmi3rx2, false,
         {{"QUCA-3-Rev-6.rbf", 3, 6, 5, TX}}},
        {"RX and TX boards with one number", {"QUCA-2-Rev-6.rbf", "QUBA-2-Rev-9.rbf"}, {0, true, 2, 5, 2, 1}, false,
         {{"QUBA-2-Rev-9.rbf", 2, 9, 1, RX}, {"QUCA-2-Rev-6.rbf", 2, 6, 5, TX}}},
        {"other cases, endings and folders are ignored",
         {"quba-2-Rev-9.rbf", "QUBA-2-rev-9.rbf", "QUBA-2-Rev-9.RBF", "QUBA-2-Rev-9.rbf.bak", "images/QUBA-2-Rev-9.rbf",
          "QUBA-x-Rev-9.rbf", "QUCA-3-Rev-6.bin", "QUCA-3.rbf"},
         hdmi3rx2, false, {}},
        {"README and other files are no images", {"README", "notes.txt", "QUBA-2-Rev-9"}, hdmi3rx2, false, {}},
        {"empty archive", {}, hdmi3rx2, false, {}},
    };
    return cases;
}

TEST_F(FirmwarePackageTest, SelectsImagesByNameAndBoards) {
    for (const SelectionCase& c : selectionCases()) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh archive from writeImages, so stored and deflated entries
        // alternate in every case.
        const std::string zip = writeImages(c.entries);
        FirmwarePackage package(zip.c_str());
        ::testing::internal::CaptureStderr();
        // Stderr is captured only around the walk, so output from opening the archive is not part
        // of the check.
        List list(package.selectUpdates(c.boards.txType, c.boards.rxPresent, c.boards.txBoard, c.boards.txVersion,
                                        c.boards.rxBoard, c.boards.rxVersion));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A refused package gives no list and exactly one line, "Invalid Zip", on stderr; two HDMI
        // images for TX board 3 is one such case.
        if (c.null) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(err, "Invalid Zip\n");
            continue;
        }
        // An accepted package writes nothing to stderr, even when it offers nothing.
        EXPECT_EQ(err, "");
        ASSERT_NE(list, nullptr);
        // Records are compared by position; the RX-first cases require the RX image ahead of the
        // TX image whatever order the archive lists them in.
        ASSERT_EQ(list->size(), c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) {
            const FirmwareUpdateFile& f = *(*list)[i];
            ASSERT_NE(f.entry, nullptr);
            EXPECT_EQ(f.entry->GetName(), c.list[i].name);
            EXPECT_EQ(f.board, c.list[i].board);
            EXPECT_EQ(f.revision, c.list[i].revision);
            EXPECT_EQ(f.currentRevision, c.list[i].currentRevision);
            EXPECT_EQ(f.isRx, c.list[i].isRx);
        }
    }
}

// parseFileName is checked alone against the RX pattern: numbers are read as the pattern gives
// them and then kept in 16 bits, so "QUBA-65538-Rev-70000.rbf" gives board 65538 - 65536 = 2 and
// revision 70000 - 65536 = 4464, and a revision of -3 gives 65533.
TEST_F(FirmwarePackageTest, ReadsNumbersAsTheNamePatternGives) {
    struct Case {
        const char* name;
        bool read;
        uint16_t board, revision;
    } cases[] = {
        {"QUBA-2-Rev-9.rbf", true, 2, 9},
        {"QUBA-2-Rev-9-beta.rbf", true, 2, 9},
        {"QUBA-2-Rev-9", true, 2, 9},  // the ending is tested before, not here
        {"QUBA-65538-Rev-70000.rbf", true, 2, 4464},
        {"QUBA-\t2-Rev-  -3.rbf", true, 2, 65533},
        {"QUBA-2-Rev-.rbf", false, 0, 0},
        {"QUBA-2-rev-9.rbf", false, 0, 0},
        {"QUCA-2-Rev-9.rbf", false, 0, 0},
        {"/QUBA-2-Rev-9.rbf", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record each time; a name that fails to parse is expected to leave board and
        // revision at 0 and isRx false.
        FirmwareUpdateFile f;
        // The result tells whether both numbers were read: "QUBA-2-Rev-.rbf" lacks the revision,
        // while "/QUBA-2-Rev-9.rbf" and the empty name fail at their first character.
        EXPECT_EQ(FirmwarePackage::parseFileName(c.name, "QUBA-%d-Rev-%d.rbf", &f), c.read);
        EXPECT_EQ(f.board, c.board);
        EXPECT_EQ(f.revision, c.revision);
        EXPECT_FALSE(f.isRx);
    }
}

TEST_F(FirmwarePackageTest, ReleaseNotes) {
    const Bytes filler = textBytes(300);
    Bytes notes;
    // Twenty lines mixing CRLF, tabs and bytes above 0x7F, so the check shows that the notes come
    // back byte for byte, with no text conversion.
    for (int i = 0; i < 20; ++i) {
        notes += "Release 7." + std::to_string(i) + "\r\n\tfixes \xE4\xF6\xFC and \xFF bytes\n";
    }
    struct Case {
        const char* what;
        std::vector<Item> items;
        const char* expected;  // null: no release notes
    };
    // Stored and deflated READMEs before or after an image, empty ones, two of the same name where
    // the later one wins, and names that only resemble README.
    const std::vector<Case> cases = {
        {"stored README", {{"QUCA-3-Rev-6.rbf", filler, false}, {"README", notes, false}}, notes.c_str()},
        {"deflated README", {{"README", notes, true}, {"QUCA-3-Rev-6.rbf", filler, true}}, notes.c_str()},
        {"0-byte README", {{"README", "", false}}, ""},
        {"0-byte deflated README", {{"README", "", true}}, ""},
        {"the later of two READMEs", {{"README", notes, true}, {"README", "second", false}}, "second"},
        {"only the exact name", {{"readme", "a", false}, {"README.txt", filler, true}, {"docs/README", "c", false}},
         nullptr},
        {"no README", {{"QUCA-3-Rev-6.rbf", filler, false}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = writeZip(c.items);
        FirmwarePackage package(zip.c_str());
        // Before the walk the package knows no README, so the notes are null even though the
        // archive holds one.
        EXPECT_EQ(Text(package.readReleaseNotes()), nullptr) << "the README is found by the walk";
        // The walk is what finds the README; the list must not be null even when it holds no
        // image, as with the README-only archives.
        List list(package.selectUpdates(0, false, 3, 5, 0, 0));
        ASSERT_NE(list, nullptr);
        Text text(package.readReleaseNotes());
        if (!c.expected) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        // A 0-byte README gives an empty string, not null.
        EXPECT_EQ(std::string(text.get()), c.expected);
        // Asked again, the same text: the entry is opened anew each time.
        Text again(package.readReleaseNotes());
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ(again.get(), c.expected);
    }
}

TEST_F(FirmwarePackageTest, ImagesReadStraightFromTheArchiveInAnyOrder) {
    // 3 * 1024 * 1024 / 2 + 17 = 1572881 random bytes, stored; like the TX size, it does not fall
    // on a 4096-byte boundary of readAll's blocks.
    const Bytes rxImage = randomBytes(3 * 1024 * 1024 / 2 + 17, 1);  // stored
    // 1024 * 1024 + 4093 = 1052669 text bytes, deflated.
    const Bytes txImage = textBytes(1024 * 1024 + 4093);               // deflated
    const std::string zip = writeZip({{"QUCA-3-Rev-6.rbf", txImage, true},
                                      {"README", "notes", false},
                                      {"QUBA-2-Rev-9.rbf", rxImage, false}});
    // This holds only if deflate shrank the TX image, since the stored RX image takes at least its
    // own size.
    ASSERT_LT(readFile(zip).size(), rxImage.size() + txImage.size()) << "the TX image is really deflated";

    // Declared before owner, so the list is destroyed after the package at the end of the test,
    // the order the last lines exercise.
    List list;
    std::unique_ptr<FirmwarePackage> owner(new FirmwarePackage(zip.c_str()));
    FirmwarePackage& package = *owner;
    // TX board 3 runs 5 and RX board 2 runs 1; both images are newer, so both are offered, RX
    // first.
    list.reset(package.selectUpdates(0, true, 3, 5, 2, 1));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    FirmwareUpdateFile* rx = (*list)[0];
    FirmwareUpdateFile* tx = (*list)[1];
    ASSERT_TRUE(rx->isRx);

    struct Step {
        FirmwareUpdateFile* file;
        const Bytes* content;
        bool whole;  // else the entry is left half read before the next one is opened
    };
    // Whole reads, half reads abandoned mid-entry and reopens of each image, in mixed order, so
    // openFile must start each entry afresh whatever state the previous one left.
    const Step steps[] = {{rx, &rxImage, true}, {tx, &txImage, true}, {tx, &txImage, false}, {rx, &rxImage, false},
                          {tx, &txImage, true}, {rx, &rxImage, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.file->entry->GetName().ToStdString() + (s.whole ? " whole" : " half"));
        wxInputStream* in = package.openFile(s.file);
        ASSERT_NE(in, nullptr);
        // GetSize is expected to give the uncompressed size, for the deflated entry as well.
        EXPECT_EQ(in->GetSize(), static_cast<wxFileOffset>(s.content->size()));
        if (!s.whole) {
            // Reads half the image in one call and then abandons the stream unread.
            Bytes part(s.content->size() / 2, '\0');
            in->Read(&part[0], part.size());
            ASSERT_EQ(in->LastRead(), part.size());
            EXPECT_TRUE(part == s.content->substr(0, part.size()));
            continue;
        }
        const Bytes got = readAll(in);
        EXPECT_EQ(got.size(), s.content->size());
        EXPECT_TRUE(got == *s.content);
        // The end of the entry is a plain end of stream: length and CRC were found right.
        EXPECT_EQ(in->GetLastError(), wxSTREAM_EOF);
    }

    // Release notes in between leave the images readable.
    Text notes(package.readReleaseNotes());
    ASSERT_NE(notes, nullptr);
    EXPECT_STREQ(notes.get(), "notes");
    // Opened after the notes, the TX image still reads whole.
    wxInputStream* in = package.openFile(tx);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(readAll(in) == txImage);

    // The page may delete the package before the list; the records stay whole.
    owner.reset();
    // Both records still answer after the package is deleted, so each record's entry outlives the
    // package.
    EXPECT_EQ(rx->entry->GetName(), "QUBA-2-Rev-9.rbf");
    EXPECT_EQ(tx->entry->GetSize(), static_cast<wxFileOffset>(txImage.size()));
}

// Packages as release tooling makes them: Debian's zip, writing to a file and, with data
// descriptors after each entry, to a pipe.
TEST_F(FirmwarePackageTest, PackagesMadeByTheZipTool) {
    // 200000 random bytes for RX, 300000 text bytes for TX and 2000 text bytes for the notes.
    const Bytes rxImage = randomBytes(200000, 4);
    const Bytes txImage = textBytes(300000);
    const Bytes notes = textBytes(2000);
    // The folder holds a second board 2 RX image, which must not count as a duplicate, because
    // names inside folders are not images.
    std::filesystem::create_directory(path("images"));
    writeFile("QUBA-2-Rev-9.rbf", rxImage);
    writeFile("QUCA-3-Rev-6.rbf", txImage);
    writeFile("README", notes);
    writeFile("images/QUBA-2-Rev-10.rbf", rxImage);

    // Starts with a space so it can follow another argument directly.
    const std::string files = " QUCA-3-Rev-6.rbf README images";
    // The first command deflates at level 9 into a file and then adds the RX image stored with -0;
    // the second writes the whole archive to standard output through a pipe.
    const std::string commands[] = {
        "zip -q -r -9 seekable.zip" + files + " && zip -q -0 seekable.zip QUBA-2-Rev-9.rbf",
        "zip -q -r - QUBA-2-Rev-9.rbf" + files + " | cat > streamed.zip",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // Runs in the test's directory so the archive holds bare names; the zip tool must be on
        // the PATH, and any non-zero status fails the case.
        ASSERT_EQ(std::system(("cd '" + dir + "' && " + command).c_str()), 0);
        const std::string zip = path(command.find("streamed") != std::string::npos ? "streamed.zip" : "seekable.zip");
        FirmwarePackage package(zip.c_str());
        List list(package.selectUpdates(0, true, 3, 5, 2, 1));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0]->entry->GetName(), "QUBA-2-Rev-9.rbf");
        EXPECT_EQ((*list)[1]->entry->GetName(), "QUCA-3-Rev-6.rbf");
        Text text(package.readReleaseNotes());
        ASSERT_NE(text, nullptr);
        // text.get() is compared with the std::string notes, so bytes are compared, not pointers.
        EXPECT_TRUE(text.get() == notes);
        // Reads the TX image before the RX image, against the list's order.
        for (int i : {1, 0}) {
            wxInputStream* in = package.openFile((*list)[i]);
            ASSERT_NE(in, nullptr);
            EXPECT_TRUE(readAll(in) == (i == 0 ? rxImage : txImage));
            EXPECT_EQ(in->GetLastError(), wxSTREAM_EOF);
        }
    }
}

// Flips the first byte of the nth place (from 0) where marker occurs.
void damage(std::string& zip, const std::string& marker, int nth = 0) {
    // Finds the first occurrence; the loop then steps to later ones, so nth = 2 gives the third,
    // each search starting one past the last find so overlapping occurrences count.
    size_t at = zip.find(marker);
    while (nth-- > 0 && at != std::string::npos) at = zip.find(marker, at + 1);
    // A marker that does not occur often enough fails the test here.
    ASSERT_NE(at, std::string::npos);
    // XOR with 0x55 always changes the byte, so the marker no longer matches.
    zip[at] = static_cast<char>(zip[at] ^ 0x55);
}

TEST_F(FirmwarePackageTest, BrokenPackagesGiveNullWithoutThrowing) {
    const std::string good = writeZip({{"QUCA-3-Rev-6.rbf", textBytes(5000), true},
                                       {"README", "notes", false},
                                       {"QUBA-2-Rev-9.rbf", randomBytes(3000, 2), false}});
    const Bytes archive = readFile(good);
    const std::string centralRecord("PK\1\2", 4);

    struct Case {
        std::string what;
        std::string path;
    };
    std::vector<Case> cases = {
        {"missing file", path("missing.zip")},
        {"text file named .zip", writeFile("text.zip", "This is no zip archive.\n")},
        {"empty file", writeFile("empty.zip", "")},
    };
    Bytes lastCentralDamaged = archive;
    // The third central directory record, the one for the RX image, which is the last of the three
    // entries.
    damage(lastCentralDamaged, centralRecord, 2);
    cases.push_back({"last central record damaged", writeFile("central.zip", lastCentralDamaged)});
    // Every cut loses at least part of the end record that locates the central directory.
    for (size_t n = 0; n < archive.size(); n += (n < 64 || archive.size() - n < 128) ? 1 : 97)
        cases.push_back({"truncated to " + std::to_string(n), writeFile("cut" + std::to_string(n) + ".zip",
                                                                        archive.substr(0, n))});

    // Runs the three non-archives, the damaged central record and the cuts, which are taken at
    // every length below 64, every length within 128 bytes of the end, and every 97 bytes in
    // between.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FirmwarePackage> package;
        ::testing::internal::CaptureStderr();
        // The constructor must not throw for a missing, empty or cut file; a package whose
        // construction threw stays null and fails below.
        EXPECT_NO_THROW(package.reset(new FirmwarePackage(c.path.c_str())));
        // The walk runs only on a constructed package; a null package gives a null list without a
        // call.
        List list(package ? package->selectUpdates(0, true, 3, 5, 2, 1) : nullptr);
        // The toolkit's own log would show each as a second error dialog beside the page's message.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "log messages are held back";
        // Checked only after the capture has ended, so a failure here cannot leave stderr
        // captured.
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(list, nullptr);
        Text notes(package->readReleaseNotes());
        // The notes of the archive with the damaged last central record are left unchecked; every
        // other case must give null.
        if (c.what != "last central record damaged") {
            EXPECT_EQ(notes, nullptr);
        }
    }
    // The message of the exception the non-regular-file test expects.
    EXPECT_STREQ(InvalidZip().what(), "Bad zip file.");
}

TEST_F(FirmwarePackageTest, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
    // Opened the usual way, the FIFO would keep the constructor waiting until its writer comes.
    const sim::FifoWithoutWriter fifo(path("pipe.zip"));
    // A FIFO with no writer, a directory and a character device; none is a regular file.
    const std::string cases[] = {fifo.path().string(), dir, "/dev/null"};
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(FirmwarePackage package(c.c_str()), InvalidZip);
        // Five seconds is far more than the refusal needs, while waiting on the FIFO would never
        // end on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(FirmwarePackageTest, ImagesThatCannotBeFlashedAreNotOffered) {
    const uint32_t bound = FirmwarePackage::MAX_IMAGE_SIZE;
    struct Case {
        const char* what;
        std::vector<Item> items;
        const char* claimed;  // this entry's headers state `size` (as stored data)
        uint32_t size;
        bool null;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"a 0-byte image alone", {{"QUCA-3-Rev-6.rbf", "", true}}, nullptr, 0, true, {}},
        {"a 0-byte RX image beside a TX image", {{"QUBA-2-Rev-9.rbf", "", false}, {"QUCA-3-Rev-6.rbf", "t", false}},
         nullptr, 0, false, {"QUCA-3-Rev-6.rbf"}},
        {"an image stating one byte above the bound", {{"QUCA-3-Rev-6.rbf", "t", false}}, "QUCA-3-Rev-6.rbf",
         bound + 1, true, {}},
        {"an image stating 3 GB", {{"QUCA-3-Rev-6.rbf", "t", false}}, "QUCA-3-Rev-6.rbf", 3000000000u, true, {}},
        {"an image stating the bound", {{"QUCA-3-Rev-6.rbf", "t", false}}, "QUCA-3-Rev-6.rbf", bound, false,
         {"QUCA-3-Rev-6.rbf"}},
        {"a 0-byte image for another board", {{"QUCA-4-Rev-6.rbf", "", false}}, nullptr, 0, false, {}},
        {"an image the board runs beside a 0-byte RX image",
         {{"QUCA-3-Rev-5.rbf", "t", false}, {"QUBA-2-Rev-9.rbf", "", false}}, nullptr, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = writeZip(c.items);
        if (c.claimed) {
            // Rewrites the entry's headers to state size, with true to state it as the stored size
            // too, while the data stays one byte.
            ASSERT_TRUE(sim::claimSize(zip, c.claimed, c.size, true));
        }
        FirmwarePackage package(zip.c_str());
        ::testing::internal::CaptureStderr();
        List list(package.selectUpdates(0, true, 3, 5, 2, 1));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Refused for size, the package gives no list, and unlike a duplicate it writes nothing to
        // stderr.
        if (c.null) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        std::vector<std::string> offered;
        for (const FirmwareUpdateFile* f : *list) offered.push_back(f->entry->GetName().ToStdString());
        EXPECT_EQ(offered, c.offered);
    }

    // An image that cannot be flashed still takes its kind's place: which one is meant cannot be told.
    const std::string zip = writeZip({{"QUCA-3-Rev-6.rbf", "", false}, {"QUCA-3-Rev-7.rbf", "t", false}});
    // Both entries are TX images for board 3, and the first is empty.
    FirmwarePackage package(zip.c_str());
    ::testing::internal::CaptureStderr();
    // Two TX images for one board refuse the package even though the empty one alone would not be
    // offered, and the usual line goes to stderr.
    EXPECT_EQ(List(package.selectUpdates(0, false, 3, 5, 0, 0)), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid Zip\n");
}

TEST_F(FirmwarePackageTest, ImagesAreHandedOutWholeAndCheckedOrNotAtAll) {
    const Bytes good = textBytes(20000);
    const Bytes image = textBytes(70000);
    const std::string localRecord("PK\3\4", 4);

    struct Case {
        const char* what;
        std::function<void(const std::string& zip)> spoil;
    };
    const std::vector<Case> cases = {
        {"bad local header",
         [&](const std::string& zip) {
             Bytes archive = readFile(zip);
             damage(archive, localRecord);
             std::ofstream(zip, std::ios::binary | std::ios::trunc) << archive;
         }},
        {"damaged deflate data", [](const std::string& zip) { ASSERT_TRUE(sim::damageData(zip, "QUCA-3-Rev-6.rbf")); }},
        {"headers stating less than it inflates to",
         [&](const std::string& zip) { ASSERT_TRUE(sim::claimSize(zip, "QUCA-3-Rev-6.rbf", 4096, false)); }},
        {"headers stating more than it inflates to",
         [&](const std::string& zip) { ASSERT_TRUE(sim::claimSize(zip, "QUCA-3-Rev-6.rbf", 80000, false)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The TX image comes first in the archive, deflated from 70000 text bytes, with the
        // 20000-byte RX image after it; the list puts RX at 0 and TX at 1.
        const std::string zip = writeZip({{"QUCA-3-Rev-6.rbf", image, true}, {"QUBA-2-Rev-9.rbf", good, true}});
        // Each spoiling hits only the TX entry; the first local header is the TX image's because
        // it was written first.
        c.spoil(zip);
        FirmwarePackage package(zip.c_str());
        List list(package.selectUpdates(0, true, 3, 5, 2, 1));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        // openFile itself must give null, so the entry is checked before any stream is handed out,
        // not found bad part way through a read.
        EXPECT_EQ(package.openFile((*list)[1]), nullptr);
        // The failed read leaves the archive usable for the next image.
        wxInputStream* in = package.openFile((*list)[0]);
        ASSERT_NE(in, nullptr);
        // After the failed TX open, the RX image still reads whole.
        EXPECT_TRUE(readAll(in) == good);
    }

    // Stored data with a bad CRC.
    const std::string zip = writeZip({{"QUCA-3-Rev-6.rbf", randomBytes(70000, 3), false}});
    Bytes archive = readFile(zip);
    // The same seed rebuilds the stored bytes; one byte 1000 bytes into the data is flipped while
    // headers and CRC stay as written, so only the CRC check can catch it.
    damage(archive, randomBytes(70000, 3).substr(1000, 16));
    FirmwarePackage package(writeFile("crc.zip", archive).c_str());
    List list(package.selectUpdates(0, false, 3, 5, 0, 0));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    // The stored image with a bad CRC is also refused at open.
    EXPECT_EQ(package.openFile((*list)[0]), nullptr);
}

// Stated small, the image inflates past the bound: refused once its stated size is passed.
TEST_F(FirmwarePackageTest, ImageInflatingPastTheBoundIsRefused) {
    const Bytes line = textBytes(1024);
    const std::string zip = path("bomb.zip");
    // The line is written MAX_IMAGE_SIZE / 1024 + 1 times, so the entry inflates to more than
    // MAX_IMAGE_SIZE bytes.
    ASSERT_TRUE(sim::writePackage(zip, {{"QUCA-3-Rev-6.rbf", line, true, FirmwarePackage::MAX_IMAGE_SIZE / 1024 + 1}}));
    // The archive stays under 1 MiB because deflate compresses the repeats.
    ASSERT_LT(readFile(zip).size(), 1024u * 1024u);
    // The headers then state 4096 bytes, well under the bound, so only the inflating read can find
    // the excess.
    ASSERT_TRUE(sim::claimSize(zip, "QUCA-3-Rev-6.rbf", 4096, false));
    FirmwarePackage package(zip.c_str());
    List list(package.selectUpdates(0, false, 3, 5, 0, 0));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(package.openFile((*list)[0]), nullptr);
}

TEST_F(FirmwarePackageTest, ReleaseNotesAreReadUpToTheBoundAndACutIsSaid) {
    const size_t bound = FirmwarePackage::MAX_RELEASE_NOTES;
    // The line the reader is expected to append after notes it cut.
    const std::string cut = "\n[The release notes are cut here: only their first 64 KiB are shown.]\n";
    const Bytes line = "- a change of this release, told in one line of text\n";
    // textBytes cuts its last line, so lines ends mid-line.
    const Bytes lines = textBytes(bound);  // ends in the middle of a line
    // The last newline, where a cut of lines must end.
    const size_t lastLineEnd = lines.rfind('\n');
    const Bytes image = textBytes(3000);

    struct Case {
        const char* what;
        Item readme;
        const char* claimed;   // the README's headers state 4 GB: as its size, and with "stored" as stored size
        const char* expected;  // null: no release notes
    };
    const Bytes exact = textBytes(bound);
    // One byte over the bound: the notes are cut back to the last complete line and the cut line
    // is added.
    const Bytes oneMore = lines + "x";
    // One line with no newline that is longer than the bound is cut at the bound itself.
    const Bytes longLine(bound + 10, 'w');
    // The length 18 takes in the literal's terminating NUL, so the entry holds two NULs after
    // "second" before lines, and the expected text ends after "first line".
    const Bytes nulFirst = Bytes("first line\nsecond", 18) + Bytes(1, '\0') + lines;
    const std::string cutLines = lines.substr(0, lastLineEnd) + cut;
    const std::string cutLong = Bytes(bound, 'w') + cut;
    const std::string cutAtNul = "first line" + cut;
    std::string cutBomb;
    while (cutBomb.size() + line.size() <= bound) cutBomb += line;
    cutBomb.pop_back();  // the newline: the cut line brings its own
    cutBomb += cut;
    const std::vector<Case> cases = {
        {"exactly the bound", {"README", exact, true}, nullptr, exact.c_str()},
        {"one byte more: cut at the last line's end", {"README", oneMore, true}, nullptr, cutLines.c_str()},
        {"one line longer than the bound", {"README", longLine, false}, nullptr, cutLong.c_str()},
        {"a NUL before the cut: said after what is shown", {"README", nulFirst, false}, nullptr, cutAtNul.c_str()},
        {"32 MiB inflated from a small entry", {"README", line, true, 32 * 1024 * 1024 / line.size()}, nullptr,
         cutBomb.c_str()},
        {"10 bytes stated as 4 GB", {"README", "0123456789", false}, "stored", nullptr},
        {"a deflated README stated as 4 GB", {"README", Bytes(1000, 'a'), true}, "deflated", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The README comes first and a deflated TX image after it, so the image is read after
        // whatever the notes reading left behind.
        const std::string zip = writeZip({c.readme, {"QUCA-3-Rev-6.rbf", image, true}});
        if (c.claimed) {
            // The headers state 4000000000 bytes; only the "stored" case states it as the stored
            // size too, so the deflated case's data still inflates to 1000 bytes.
            ASSERT_TRUE(sim::claimSize(zip, "README", 4000000000u, std::string(c.claimed) == "stored"));
        }
        FirmwarePackage package(zip.c_str());
        // TX board 3 runs 5 and the image is revision 6, so the list holds one record.
        List list(package.selectUpdates(0, false, 3, 5, 0, 0));
        ASSERT_NE(list, nullptr);
        Text text(package.readReleaseNotes());
        if (!c.expected) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            // The returned text is compared up to its first NUL.
            EXPECT_TRUE(std::string(text.get()) == c.expected);
        }
        // Whatever the notes were, the image comes whole after them.
        wxInputStream* in = package.openFile((*list)[0]);
        ASSERT_NE(in, nullptr);
        EXPECT_TRUE(readAll(in) == image);
    }
}

}  // namespace
