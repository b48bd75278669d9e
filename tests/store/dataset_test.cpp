/*
 * Checks how an opened list of files keeps its rows and its current row while rows are added,
 * removed, shared or moved over, on both SQLite and PostgreSQL. The fixture opens the database,
 * builds a FileQuery on it and counts each onChange call in changes_, so a test can tell a real
 * change from a call that did nothing. The tests then drive the query directly and compare rows,
 * index and count.
 */
#include <string>
#include <vector>

#include "store/dataset.hpp"
#include "store/engines.hpp"

namespace {

using namespace store;

class DatasetTest : public store_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // GTEST_SKIP in the base returns only from the base's SetUp; without this check address()
        // would read an empty optional.
        if (IsSkipped()) return;
        db_ = std::make_unique<Database>(address());
        q_ = std::make_unique<FileQuery>(*db_);
        q_->onChange = [this] { ++changes_; };
    }
    void TearDown() override {
        // The query was built on *db_, so it goes first, and both go before the base drops the
        // schema.
        q_.reset();
        db_.reset();
        EngineTest::TearDown();
    }

    static FileRow row(const std::string& title, const std::string& date) {
        FileRow r;
        r.titleName = title;
        r.resName = title;
        r.size = "1";
        r.date = date;
        r.type = "doc";
        r.owner = "alice";
        return r;
    }
    // Three own rows listed newest first: c, b, a.
    void openThree() {
        // The dates lie one second apart, so the newest-first order is never a tie.
        for (auto [t, d] : {std::pair{"a", "2019-01-01 00:00:01"}, {"b", "2019-01-01 00:00:02"},
                            {"c", "2019-01-01 00:00:03"}})
            insertFile(*db_, row(t, d));
        q_->open("doc", Scope::Own, "alice");
    }
    std::string currentTitle() const { return q_->current().titleName; }

    std::unique_ptr<Database> db_;
    std::unique_ptr<FileQuery> q_;
    int changes_ = 0;
};

NETDISK_BOTH_ENGINES(DatasetTest);

TEST_P(DatasetTest, EmptyListHasNoCurrentRow) {
    q_->open("doc", Scope::Own, "alice");
    EXPECT_EQ(changes_, 1);
    EXPECT_TRUE(q_->empty());
    EXPECT_EQ(q_->currentIndex(), std::nullopt);
    EXPECT_THROW(q_->current(), std::logic_error);
    EXPECT_FALSE(q_->removed(1));
}

TEST_P(DatasetTest, OpenMoveAndReopen) {
    openThree();
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(currentTitle(), "c");
    q_->moveTo(1);
    EXPECT_EQ(currentTitle(), "b");
    EXPECT_EQ(changes_, 2);
    q_->moveTo(1);  // no change, no notification
    EXPECT_EQ(changes_, 2);
    // Index 99 in a list of three becomes 2, and as the index was 1 before, this counts as a
    // change.
    q_->moveTo(99);  // clamped
    EXPECT_EQ(q_->currentIndex(), 2u);
    EXPECT_EQ(changes_, 3);
    q_->reopen();
    EXPECT_EQ(q_->size(), 3u);
    EXPECT_EQ(q_->currentIndex(), 0u);
    EXPECT_EQ(changes_, 4);
}

TEST_P(DatasetTest, AnAddedRowBecomesCurrent) {
    openThree();
    // Older than the other three, so the last place fits the newest-first order too.
    FileRow r = row("new", "2019-01-01 00:00:00");
    r.id = 99;
    q_->added(r);
    EXPECT_EQ(changes_, 2);
    ASSERT_EQ(q_->size(), 4u);
    EXPECT_EQ(q_->currentIndex(), 3u);
    EXPECT_EQ(currentTitle(), "new");
    EXPECT_EQ(listFiles(*db_, "doc", Scope::Own, "alice").size(), 3u) << "the list writes nothing";
}

TEST_P(DatasetTest, ARemovedCurrentRowSelectsNextThenNewLastThenNone) {
    openThree();  // c b a
    struct Step {
        std::size_t moveTo;
        std::vector<std::string> left;
        std::optional<std::string> current;
    };
    const std::vector<Step> steps = {
        {0, {"b", "a"}, "b"},  // first removed: the next one
        {1, {"b"}, "b"},       // last removed: the new last one
        {0, {}, std::nullopt}, // only one removed: none
    };
    for (const auto& s : steps) {
        q_->moveTo(s.moveTo);
        // Read after moveTo, which notifies only when the index changes: 0 to 0 in the first step
        // is silent, 0 to 1 in the second is not.
        const int before = changes_;
        EXPECT_TRUE(q_->removed(q_->current().id));
        EXPECT_EQ(changes_, before + 1);
        std::vector<std::string> left;
        for (const auto& r : q_->rows()) left.push_back(r.titleName);
        EXPECT_EQ(left, s.left);
        if (s.current) {
            EXPECT_EQ(currentTitle(), *s.current);
        } else {
            EXPECT_EQ(q_->currentIndex(), std::nullopt);
        }
    }
}

TEST_P(DatasetTest, RemovingAnotherRowKeepsTheCurrentOne) {
    openThree();  // c, b, a
    q_->moveTo(2);
    // c stands before the current row, so a must slide from index 2 to 1 and stay current.
    const auto c = q_->rows()[0].id;
    EXPECT_TRUE(q_->removed(c));
    EXPECT_EQ(currentTitle(), "a");
    EXPECT_EQ(q_->size(), 2u);
    EXPECT_EQ(q_->find(c), nullptr);
    const int before = changes_;
    EXPECT_FALSE(q_->removed(c)) << "not listed any more";
    EXPECT_EQ(changes_, before);
}

TEST_P(DatasetTest, ASavedShareChangesOnlyThatListedRow) {
    openThree();
    const auto id = q_->rows()[1].id;
    q_->shareSaved(id, true);
    EXPECT_TRUE(q_->find(id)->isShare);
    EXPECT_FALSE(q_->rows()[0].isShare);
    EXPECT_EQ(changes_, 2);
    q_->shareSaved(12345, true);  // not listed: nothing
    EXPECT_EQ(changes_, 2);
}

}  // namespace
