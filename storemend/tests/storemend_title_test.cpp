// What each database version runs, and the title repair: every title
// rewritten from its display title in one transaction, or none.
#include <functional>

#include "storemend_fixture.h"

namespace storemend_test {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

class TitleTest : public StoremendTest {
  protected:
    // Folder 1 has priority 1 in the priority table and 3 in the file table, so reading 3 from the
    // former later proves a rebuild. No cache row is made and the titles are NULL, so either one
    // appearing shows that its step ran.
    void make_mount() {
        make_dirpriodb("INSERT INTO items VALUES(1, 0, 1);");
        make_filedb({{1, 0, 0, std::nullopt, 3, std::string("root")},
                     {2, 1, 1, attr_blob(0, 20), 0, std::string("caf\xE9.txt")},
                     {3, 1, 1, attr_blob(0, 30), 0, std::string("a/b\tc")},
                     {4, 1, 1, attr_blob(0, 40), 0, std::string("ok")}});
    }
    std::optional<std::string> title(int64_t ino) {
        return Db(filedb_).text("SELECT title FROM items WHERE ino = " + std::to_string(ino) + ";");
    }
    // Ino 2 stands for all the files: make_mount gives it no cache row.
    bool cache_rebuilt() { return cache_row(2).exists; }
    bool dirprio_rebuilt() {
        return Db(dirpriodb_).value("SELECT priority FROM items WHERE ino = 1;") == 3;
    }
};

TEST_F(TitleTest, EachVersionRunsItsWork) {
    struct Case {
        int version;
        const char* provider;
        bool cache, titles, dirprio;
    };
    // Version 0 does the cache rebuild and then the titles, but the titles only for the exact
    // provider name: a longer name or a capital letter does not match.
    const Case cases[] = {
        {-1, "amazonclouddrive", true, false, false}, {-2, "amazonclouddrive", false, false, true},
        {0, "amazonclouddrive", true, true, false},   {0, "amazonclouddrive2", true, false, false},
        {0, "Amazonclouddrive", true, false, false},  {5, "amazonclouddrive", false, false, false},
    };
    for (const Case& c : cases) {
        // Without this, results of the previous version would be counted as work of the next one.
        remove_outputs();
        make_mount();
        RunResult r = run(0, c.version, c.provider);
        EXPECT_EQ(r.status, 0) << c.version << " " << c.provider << r.err;
        EXPECT_EQ(cache_rebuilt(), c.cache) << c.version << " " << c.provider;
        // The title of 4 equals its display title, so only the change from NULL shows the repair.
        EXPECT_EQ(title(4).has_value(), c.titles) << c.version << " " << c.provider;
        EXPECT_EQ(dirprio_rebuilt(), c.dirprio) << c.version << " " << c.provider;
    }
}

TEST_F(TitleTest, RepairRewritesEveryTitle) {
    make_mount();
    RunResult r = run(0, 0, "amazonclouddrive");
    ASSERT_EQ(r.status, 0) << r.err << general_log();
    // Ino 1 is a folder; its title is rewritten too.
    EXPECT_EQ(title(1), "root");
    // The byte E9 followed by a dot is not valid UTF-8, and one replacement character takes its
    // place. In the next title the slash and the tab are replaced in the same way, one for one.
    EXPECT_EQ(title(2), "caf" + R + ".txt");
    EXPECT_EQ(title(3), "a" + R + "b" + R + "c");
    EXPECT_EQ(title(4), "ok");
    EXPECT_TRUE(contains(general_log(), "fix_title ino=3, fix filename=a" + R + "b" + R + "c"));
}

TEST_F(TitleTest, OneFailingRowLeavesEveryTitleAsItWas) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"a display title that gives no name",
         [this] { Db(filedb_).exec("UPDATE items SET display_title = '..' WHERE ino = 3;"); },
         "..: process utf8 filename, errno=22"},
        {"a missing display title",
         [this] { Db(filedb_).exec("UPDATE items SET display_title = NULL WHERE ino = 3;"); },
         "(null): process utf8 filename, errno=22"},
        {"an update that fails",
         [this] {
             Db(filedb_).exec(
                 "CREATE TRIGGER no_three BEFORE UPDATE OF title ON items WHEN new.ino = 3 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
         },
         "fix_title sqlite3_step: rc=19"},
    };
    for (const Case& c : cases) {
        remove_outputs();
        make_mount();
        // Must run before arrange(), since the trigger of the third case would refuse this update
        // as well. The old titles become old1 to old4, distinct values that a partial repair would
        // disturb.
        Db(filedb_).exec("UPDATE items SET title = 'old' || ino;");
        c.arrange();
        RunResult r = run(0, 0, "amazonclouddrive");
        EXPECT_EQ(r.status, 1) << c.what;
        const std::string log = general_log();
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        // The row's own errno is 22 in the first two cases, but the run as a whole ends with the
        // input/output error in all three.
        EXPECT_TRUE(contains(log, "main fuse_db_compatible: Input/output error")) << c.what;
        for (int64_t ino : {1, 2, 3, 4})
            EXPECT_EQ(title(ino), "old" + std::to_string(ino)) << c.what << " " << ino;
        // The titles are in another database and have their own transaction, so undoing them does
        // not undo the cache rows.
        EXPECT_TRUE(cache_rebuilt()) << "the cache rebuild before it stands: " << c.what;
    }
}

}  // namespace
}  // namespace storemend_test
