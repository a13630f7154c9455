/*
 * Tests a file drop target that is built with a page, an event type and a file ending, and that
 * either accepts a drag or refuses it. DraggedFiles builds the target's drag data from its own
 * path list, or fails on purpose, so every hover and drop reads the names again. The fixture gives
 * each test an empty temporary folder and a panel that records the single path of each firmware
 * drop event. Tests flush pending events before they check what was recorded. A parameterized test
 * expects isAcceptable, OnEnter, OnDragOver and OnData to give the same verdict for each naming
 * case.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <wx/dataobj.h>
#include <wx/filename.h>
#include <wx/panel.h>

#include "tests/gui/gui_test.h"
#include "ui/pages/appevents.h"
#include "ui/widgets/filedroptarget.h"

namespace {

// The drag data as a file manager offers it (a text/uri-list), read through the data object as
// the toolkit does at a drop. unreadable stands for drag data the toolkit cannot get.
class DraggedFiles : public FileDropTarget {
public:
    using FileDropTarget::FileDropTarget;

    std::vector<std::string> paths;
    bool unreadable = false;

    bool GetData() override
    {
        // Returning false stands for the toolkit failing to fetch the drag data.
        if (unreadable) {
            return false;
        }
        std::string uris;
        for (const std::string& path : paths) {
            uris += "file://" + path + "\r\n";
        }
        return static_cast<wxFileDataObject*>(GetDataObject())->SetData(uris.size(), uris.data());
    }
};

class FileDropTargetTest : public GuiTest {
protected:
    void SetUp() override
    {
        // A unique temporary file is made, then replaced by a folder with the same name.
        dir = wxFileName::CreateTempFileName("orva-drop");
        wxRemoveFile(dir);
        ASSERT_TRUE(wxMkdir(dir));
        page = new wxPanel(frame());
        // Each event must carry exactly one path; tests read dropped only after flushEvents.
        page->Bind(EVT_FIRMWARE_FILE_DROPPED, [this](wxDropFilesEvent& event) {
            ASSERT_EQ(event.GetNumberOfFiles(), 1);
            dropped.push_back(event.GetFiles()[0].ToStdString());
        });
    }
    void TearDown() override
    {
        // Recursive removal also clears the files and folders that the cases create.
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
        GuiTest::TearDown();
    }

    // The contents are not a zip archive, so the cases depend only on the name and kind of the
    // entry.
    std::string file(const std::string& name)
    {
        std::string path = (dir + "/" + name).ToStdString();
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("not a zip archive", f);
        std::fclose(f);
        return path;
    }

    wxString dir;
    wxPanel* page = nullptr;
    std::vector<std::string> dropped;
};

struct DropCase {
    const char* name;
    std::vector<std::string> files;    // created in the test folder
    std::vector<std::string> folders;  // created in the test folder
    std::vector<std::string> dragged;  // names in the test folder
    bool accepted;
};

void PrintTo(const DropCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileDropTargetRuleTest : public FileDropTargetTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(FileDropTargetRuleTest, JudgesTheDraggedNamesAlikeWhileHoveringAndAtTheDrop)
{
    const DropCase& c = GetParam();
    for (const std::string& name : c.files) {
        file(name);
    }
    for (const std::string& name : c.folders) {
        ASSERT_TRUE(wxMkdir(dir + "/" + name));
    }
    DraggedFiles target(page, EVT_FIRMWARE_FILE_DROPPED, ".zip");
    for (const std::string& name : c.dragged) {
        target.paths.push_back((dir + "/" + name).ToStdString());
    }
    // A copy result is expected even though each call offers a move.
    const wxDragResult expected = c.accepted ? wxDragCopy : wxDragNone;

    EXPECT_EQ(target.isAcceptable(), c.accepted);
    EXPECT_EQ(target.OnEnter(10, 10, wxDragMove), expected);
    EXPECT_EQ(target.OnDragOver(12, 12, wxDragMove), expected);
    EXPECT_EQ(target.OnData(12, 12, wxDragMove), expected);

    guitest::flushEvents(page);
    if (c.accepted) {
        EXPECT_EQ(dropped, std::vector<std::string>{target.paths[0]});
    } else {
        // The streamed front() is only evaluated when the expectation fails, which means dropped
        // is not empty.
        EXPECT_TRUE(dropped.empty()) << dropped.front();
    }
}

// Each case's name becomes its test name suffix, so the names must be unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Names, FileDropTargetRuleTest,
    ::testing::Values(
        DropCase{"OneZipFile", {"package.zip"}, {}, {"package.zip"}, true},
        DropCase{"UpperCaseEnding", {"PACKAGE.ZIP"}, {}, {"PACKAGE.ZIP"}, false},
        DropCase{"MixedCaseEnding", {"package.Zip"}, {}, {"package.Zip"}, false},
        DropCase{"FolderNamedZip", {}, {"folder.zip"}, {"folder.zip"}, false},
        DropCase{"TwoZipFiles", {"a.zip", "b.zip"}, {}, {"a.zip", "b.zip"}, false},
        DropCase{"MissingFile", {}, {}, {"gone.zip"}, false},
        DropCase{"EndingInTheMiddle", {"package.zip.txt"}, {}, {"package.zip.txt"}, false},
        DropCase{"OtherEnding", {"backup.bin"}, {}, {"backup.bin"}, false},
        DropCase{"NoFile", {}, {}, {}, false}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(FileDropTargetTest, RefusesDragDataItCannotReadEvenAfterAnAcceptedHover)
{
    DraggedFiles target(page, EVT_FIRMWARE_FILE_DROPPED, ".zip");
    target.paths.push_back(file("package.zip"));
    ASSERT_EQ(target.OnEnter(0, 0, wxDragCopy), wxDragCopy);

    // The names read while hovering must not stand in for the drop's own data.
    target.unreadable = true;
    EXPECT_FALSE(target.isAcceptable());
    EXPECT_EQ(target.OnData(0, 0, wxDragCopy), wxDragNone);
    guitest::flushEvents(page);
    EXPECT_TRUE(dropped.empty());
}

TEST_F(FileDropTargetTest, JudgesAfreshAtTheDropAFileDeletedDuringTheDrag)
{
    DraggedFiles target(page, EVT_FIRMWARE_FILE_DROPPED, ".zip");
    target.paths.push_back(file("package.zip"));
    ASSERT_EQ(target.OnEnter(0, 0, wxDragCopy), wxDragCopy);

    // The file disappears after an accepted enter, so the later hover and the drop must both check
    // the file again.
    ASSERT_TRUE(wxRemoveFile(target.paths[0]));
    EXPECT_EQ(target.OnDragOver(0, 0, wxDragCopy), wxDragNone);
    EXPECT_EQ(target.OnData(0, 0, wxDragCopy), wxDragNone);
    guitest::flushEvents(page);
    EXPECT_TRUE(dropped.empty());
}

TEST_F(FileDropTargetTest, KeepsItsOwnCopyOfTheEndingAndQueuesThePageOwnEventType)
{
    std::vector<std::string> proms;
    page->Bind(EVT_PROM_FILE_DROPPED, [&](wxDropFilesEvent& event) { proms.push_back(event.GetFiles()[0].ToStdString()); });
    std::string ending = ".bin";
    // ending.c_str() points into a string that is changed below, so a ".bin" drop is only accepted
    // if the target copied the ending.
    DraggedFiles* target = new DraggedFiles(page, EVT_PROM_FILE_DROPPED, ending.c_str());
    page->SetDropTarget(target);  // the page owns it from here
    ending = ".zip";
    target->paths.push_back(file("orva-tx-1-0001.bin"));

    EXPECT_EQ(target->OnData(0, 0, wxDragCopy), wxDragCopy);
    // Queued, not handled on the spot.
    EXPECT_TRUE(proms.empty());
    guitest::flushEvents(page);
    // The event goes out as the type this target was given, and the firmware handler never sees
    // it.
    EXPECT_EQ(proms, std::vector<std::string>{target->paths[0]});
    EXPECT_TRUE(dropped.empty());
}

}  // namespace
