// The recent-files list model on its own: a status read changes only the
// rows whose files changed, with signals a view can follow row by row
// (checked by Qt's model tester as well).
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "desktop/core/recentfilesmodel.hpp"

using namespace tw::desktop;

namespace {

// A status whose recent files are named by names, newest first; a name
// ending in "~" is one with no stored path (a phone's view).
ServiceStatus statusOf(const QStringList& names, const QString& targetDir = QStringLiteral("/photos")) {
  ServiceStatus s;
  s.targetDir = targetDir;
  for (const QString& name : names) {
    RecentSyncRecord r;
    r.originalFilename = name;
    r.mediaType = QStringLiteral("image/jpeg");
    r.fileSize = 1000;
    r.syncedAt = QStringLiteral("2024-05-01T10:00:00Z");
    if (!name.endsWith(u'~')) r.storedPath = QStringLiteral("/photos/") + name;
    s.recentSyncs.append(r);
  }
  return s;
}

QStringList namesIn(const RecentFilesModel& model) {
  QStringList names;
  for (int row = 0; row < model.rowCount(); ++row) names << model.data(model.index(row)).toString();
  return names;
}

}  // namespace

class RecentFilesModelTest : public QObject {
  Q_OBJECT

 private slots:
  void followsTheStatusRowByRow_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("moved");
    QTest::addColumn<int>("changed");
    const QStringList five{"e", "d", "c", "b", "a"};
    QTest::newRow("nothing new") << five << five << 0 << 0 << 0 << 0;
    QTest::newRow("nothing new, no stored paths") << QStringList{"b~", "a~"} << QStringList{"b~", "a~"} << 0 << 0 << 0 << 0;
    QTest::newRow("a new file, the oldest leaves") << five << QStringList{"f", "e", "d", "c", "b"} << 1 << 1 << 0 << 0;
    QTest::newRow("two new files") << five << QStringList{"g", "f", "e", "d", "c"} << 2 << 2 << 0 << 0;
    QTest::newRow("a file moves up") << five << QStringList{"b", "e", "d", "c", "a"} << 0 << 0 << 1 << 0;
    QTest::newRow("deleted from the index") << five << QStringList{"e", "c", "b", "a"} << 0 << 1 << 0 << 0;
    QTest::newRow("only the first five") << QStringList{} << QStringList{"g", "f", "e", "d", "c", "b", "a"} << 5 << 0 << 0 << 0;
    QTest::newRow("the engine stops") << five << QStringList{} << 0 << 5 << 0 << 0;
  }
  void followsTheStatusRowByRow() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(int, inserted);
    QFETCH(int, removed);
    QFETCH(int, moved);
    QFETCH(int, changed);
    RecentFilesModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setStatus(before.isEmpty() ? std::nullopt : std::optional(statusOf(before)));
    QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removedSpy(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy movedSpy(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
    model.setStatus(after.isEmpty() ? std::nullopt : std::optional(statusOf(after)));
    QCOMPARE(namesIn(model), after.mid(0, RecentFilesModel::kShown));
    QCOMPARE(insertedSpy.size(), inserted);
    QCOMPARE(removedSpy.size(), removed);
    QCOMPARE(movedSpy.size(), moved);
    QCOMPARE(changedSpy.size(), changed);
    QCOMPARE(resetSpy.size(), 0);
  }

  // The same files seen under another folder: each row stays and says so;
  // a file outside the folder has no stored file to open.
  void aNewFolderChangesTheRowsInPlace() {
    RecentFilesModel model;
    model.setStatus(statusOf({"b", "a"}));
    QCOMPARE(model.data(model.index(0), RecentFilesModel::storedFileRole).toString(), QString("/photos/b"));
    QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
    model.setStatus(statusOf({"b", "a"}, QStringLiteral("/elsewhere")));
    QCOMPARE(changedSpy.size(), 2);
    QCOMPARE(insertedSpy.size(), 0);
    QCOMPARE(model.data(model.index(0), RecentFilesModel::storedFileRole).toString(), QString());
    QVERIFY(!model.entry(0).file);
  }

  // Files without stored paths are told apart by name, size and time.
  void keys() {
    RecentSyncRecord a;
    a.originalFilename = QStringLiteral("IMG_1.JPG");
    a.fileSize = 10;
    a.syncedAt = QStringLiteral("t1");
    RecentSyncRecord later = a;
    later.syncedAt = QStringLiteral("t2");
    QVERIFY(RecentFilesModel::keyOf(a) != RecentFilesModel::keyOf(later));
    RecentSyncRecord stored = a;
    stored.storedPath = QStringLiteral("/photos/IMG_1.JPG");
    RecentSyncRecord renamed = stored;
    renamed.originalFilename = QStringLiteral("other.JPG");
    QCOMPARE(RecentFilesModel::keyOf(stored), RecentFilesModel::keyOf(renamed));
  }
};

QTEST_GUILESS_MAIN(RecentFilesModelTest)
#include "recentfilesmodel_test.moc"
