/*
 * Tests TabHost's page notifications with four RecordingTab pages, each of which appends its
 * shown, hidden and title calls to one PageLog that it shares with the fixture. The fixture
 * creates the host in the test frame and the pages as its children. addAll adds the pages in
 * kTitles order and then empties the log, so each test sees only the calls that follow. The tests
 * check the call order when pages are added and changed, that setTabsEnabled(false) leaves only
 * the current page in the notebook while true puts all four back in order, and that deleting the
 * host deletes every page.
 */
#include <memory>
#include <string>
#include <vector>

#include "tests/gui/gui_test.h"
#include "ui/widgets/tabhost.h"

namespace {

// Titles in adding order; expectNotebookInOrder expects kTitles[i] at notebook position i.
const char* const kTitles[] = {"Hardware Info", "Analog Settings", "Backup/Restore", "Firmware Update"};

// What the host told its pages, in order.
struct PageLog {
    std::vector<std::string> calls;
    // Raised by each page's destructor; the log is shared, so it outlives the pages that the host
    // deletes.
    int destroyed = 0;
};

class RecordingTab : public TabHost::Tab {
public:
    RecordingTab(TabHost* host, std::string title, std::shared_ptr<PageLog> log)
        : TabHost::Tab(host), host(host), title(std::move(title)), log(std::move(log))
    {
    }
    ~RecordingTab() override { ++log->destroyed; }

    void onTabShown() override
    {
        log->calls.push_back("shown " + title);
        // Only the first call sets it, since -1 means not shown yet. The first test expects 0: the
        // first page is told before the notebook holds it.
        pagesWhenFirstShown = pagesWhenFirstShown < 0 ? static_cast<int>(host->GetPageCount()) : pagesWhenFirstShown;
    }
    void onTabHidden() override { log->calls.push_back("hidden " + title); }
    wxString getTitle() override
    {
        log->calls.push_back("title " + title);
        return title;
    }

    TabHost* host;
    std::string title;
    std::shared_ptr<PageLog> log;
    // Page count at the first onTabShown; stays -1 while the page has never been shown.
    int pagesWhenFirstShown = -1;
};

class TabHostTest : public GuiTest {
protected:
    void SetUp() override
    {
        host = new TabHost(frame(), wxID_ANY);
        host->SetSize(frame()->GetClientSize());
        for (const char* title : kTitles) {
            pages.push_back(new RecordingTab(host, title, log));
        }
    }

    void addAll()
    {
        for (RecordingTab* page : pages) {
            host->addTab(page);
        }
        // Adding logs a shown call and four title calls; clearing them lets each test compare only
        // what comes after.
        log->calls.clear();
    }

    void expectNotebookInOrder(int selected)
    {
        ASSERT_EQ(host->GetPageCount(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            // Identity and title both: a page put back at the wrong position, or with another
            // page's title, fails here.
            EXPECT_EQ(host->GetPage(i), pages[i]) << "position " << i;
            EXPECT_EQ(host->GetPageText(i), kTitles[i]) << "position " << i;
        }
        EXPECT_EQ(host->GetSelection(), selected);
    }

    std::shared_ptr<PageLog> log = std::make_shared<PageLog>();
    TabHost* host = nullptr;
    std::vector<RecordingTab*> pages;
};

TEST_F(TabHostTest, FirstPageIsToldBeforeItIsInTheNotebookOthersOnlyGiveTheirTitle)
{
    EXPECT_EQ(host->getCurrentIndex(), -1);
    EXPECT_EQ(host->getCurrentTab(), nullptr);

    for (RecordingTab* page : pages) {
        host->addTab(page);
    }

    EXPECT_EQ(pages[0]->pagesWhenFirstShown, 0);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"shown Hardware Info", "title Hardware Info",
                                                     "title Analog Settings", "title Backup/Restore",
                                                     "title Firmware Update"}));
    expectNotebookInOrder(0);
    EXPECT_EQ(host->getCurrentIndex(), 0);
    EXPECT_EQ(host->getCurrentTab(), pages[0]);
}

TEST_F(TabHostTest, ChangingPagesTellsTheOldPageFirst)
{
    addAll();

    host->SetSelection(2);
    // The notifications are awaited through the event loop until both the hidden and the shown
    // call are logged.
    ASSERT_TRUE(guitest::spinUntil([&] { return log->calls.size() >= 2; }));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"hidden Hardware Info", "shown Backup/Restore"}));
    EXPECT_EQ(host->getCurrentIndex(), 2);
    EXPECT_EQ(host->getCurrentTab(), pages[2]);

    log->calls.clear();
    host->SetSelection(0);
    ASSERT_TRUE(guitest::spinUntil([&] { return log->calls.size() >= 2; }));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"hidden Backup/Restore", "shown Hardware Info"}));
    EXPECT_EQ(host->getCurrentIndex(), 0);
}

// The page that stays decides where the others are removed: after it at position 1, before it at 0.
class TabHostLockTest : public TabHostTest, public ::testing::WithParamInterface<int> {};

TEST_P(TabHostLockTest, LockingKeepsOnlyTheCurrentPageAndUnlockingRestoresAllInOrder)
{
    const int current = GetParam();
    addAll();
    if (current != 0) {
        host->SetSelection(current);
        ASSERT_TRUE(guitest::spinUntil([&] { return host->getCurrentIndex() == current; }));
    }
    log->calls.clear();

    host->setTabsEnabled(false);
    guitest::flushEvents(host);

    ASSERT_EQ(host->GetPageCount(), 1u);
    EXPECT_EQ(host->GetPage(0), pages[current]);
    EXPECT_EQ(host->GetSelection(), 0);
    EXPECT_EQ(host->getCurrentIndex(), current);
    EXPECT_EQ(host->getCurrentTab(), pages[current]);
    EXPECT_EQ(host->getTabs().size(), 4u);
    for (RecordingTab* page : pages) {
        // Pages taken out of the notebook still have the host as their parent, which is how they
        // stay owned.
        EXPECT_EQ(page->GetParent(), host) << page->title;
    }
    // The text after << is built only when the expectation fails, that is when the list is not
    // empty, so front() has an element.
    EXPECT_TRUE(log->calls.empty()) << log->calls.front();

    host->setTabsEnabled(true);
    guitest::flushEvents(host);

    expectNotebookInOrder(current);
    EXPECT_EQ(host->getCurrentIndex(), current);
    EXPECT_EQ(host->getCurrentTab(), pages[current]);
    for (const std::string& call : log->calls) {
        // rfind at position 0 is a starts-with test: unlocking may ask pages for their titles but
        // must not show or hide any.
        EXPECT_EQ(call.rfind("title ", 0), 0u) << "unexpected " << call;
    }

    // The user can change pages again, and the host still knows which page was current.
    const int next = (current + 1) % 4;
    log->calls.clear();
    host->SetSelection(next);
    ASSERT_TRUE(guitest::spinUntil([&] { return log->calls.size() >= 2; }));
    // The page that was current before locking is the one hidden, so the host kept its index
    // through the lock; for current 3, next wraps to 0.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"hidden " + pages[current]->title, "shown " + pages[next]->title}));
}

// The first page, a middle one and the last one as the page that stays.
INSTANTIATE_TEST_SUITE_P(CurrentPage, TabHostLockTest, ::testing::Values(0, 1, 3));

TEST_F(TabHostTest, DestroyingTheHostDeletesEveryPageAlsoThoseRemovedForBusyMode)
{
    addAll();
    host->SetSelection(1);
    ASSERT_TRUE(guitest::spinUntil([&] { return host->getCurrentIndex() == 1; }));
    host->setTabsEnabled(false);
    log->calls.clear();

    delete host;

    // Four destructor calls, including the three pages the lock removed from the notebook, which
    // the host still deletes.
    EXPECT_EQ(log->destroyed, 4);
    EXPECT_TRUE(log->calls.empty()) << log->calls.front();
}

}  // namespace
