// The recent-files card in the real window, offscreen: thumbnails of the
// received photos and videos in place of their symbols (rendered to PNGs
// under screens/ for a person to look at), names readable at the window's
// smallest size, and the open actions of a row.
#include <QApplication>
#include <QDir>
#include <QTest>

#include "desktop/app/contentview.hpp"
#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/app/recentfileslist.hpp"
#include "desktop/core/recentfile.hpp"
#include "desktop/tests/testsupport.hpp"
#include "desktop/tests/thumbnailfixtures.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Answers ShowItems as told, and records what it was asked.
class FakeFileManager : public FileManager {
 public:
  void showItem(const QString& file, std::function<void(bool)> done) override {
    asked.append(file);
    done(answers);
  }
  QStringList asked;
  bool answers = false;
};

}  // namespace

class RecentFilesTest : public QObject {
  Q_OBJECT

  QTemporaryDir target_;
  QTemporaryDir cache_;
  CannedServer engine_;
  QTemporaryDir settingsDir_;
  QSettings settings_{settingsDir_.filePath("Pipwren.conf"), QSettings::IniFormat};
  CheckoutRoot checkout_;
  RecordingOpener opener_;
  FakeFileManager files_;
  std::unique_ptr<ServiceDashboardViewModel> model_;
  std::unique_ptr<ContentView> view_;
  std::unique_ptr<Thumbnailer> thumbnailer_;

  QString stored(const QString& name) const { return target_.filePath(name); }
  QList<QWidget*> rows() const { return view_->findChildren<QWidget*>("recentEntry"); }
  // Layouts settle through chains of posted events (a resize lays out the
  // list, which resizes the rows, which hide parts and lay out again): run
  // them round by round, whatever the machine's load, then let paints land.
  static void settle() {
    for (int round = 0; round < 10; ++round) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    QTest::qWait(30);
  }
  void save(const QString& name) const {
    settle();
    const QString dir = QStringLiteral(SCREENS_DIR);
    QDir().mkpath(dir);
    QVERIFY(view_->findChild<QWidget*>("content")->grab().save(dir + u'/' + name + ".png"));
  }
  // The widget drawn on its own, wherever the window has scrolled it.
  static QColor pixelOf(QWidget* w, QPoint at) {
    const QImage image = w->grab().toImage();
    return image.pixelColor(at * image.devicePixelRatio());
  }

 private slots:
  void initTestCase() {
    QVERIFY(halves(300, 150).save(stored("IMG_0412.PNG"), "png"));
    QVERIFY(writeTurnedJpeg(stored("IMG_0411.JPG"), 400, 200));
    QVERIFY(runTool("ffmpeg", {"-v", "error", "-y", "-loop", "1", "-i", stored("IMG_0412.PNG"), "-t", "2", "-r", "10",
                               "-pix_fmt", "yuv420p", "-c:v", "libx264", stored("IMG_0410.MP4")}));
    QVERIFY(writeBytes(stored("IMG_0409.JPG"), QByteArray::fromHex("ffd8ffe0") + QByteArray(100, 'x')));
    QVERIFY(writeBytes(stored("notes.pdf"), "%PDF-1.4\n"));
    const auto row = [&](const QString& name, const QString& type, bool withPath = true) {
      QJsonObject o{{"original_filename", name}, {"media_type", type}, {"file_size", 3'100'000},
                    {"synced_at", "2024-05-01T10:08:00Z"}};
      if (withPath) o.insert("stored_path", stored(name));
      return o;
    };
    const QJsonArray recent{row("IMG_0412.PNG", "image/png"), row("IMG_0411.JPG", "image/jpeg"),
                            row("IMG_0410.MP4", "video/mp4"), row("IMG_0409.JPG", "image/jpeg"),
                            row("notes.pdf", "application/pdf")};
    const QJsonObject status{{"status", "running"},        {"computer_name", "Box"},  {"service_name", "S"},
                             {"lan_address", "192.168.1.2"}, {"public_address", "p"},   {"target_dir", target_.path()},
                             {"log_dir", "/logs"},          {"pairing_code", "123456"}, {"media_count", 5},
                             {"request_id", "r"},           {"recent_syncs", recent}};
    engine_.route("/api/v1/status", 200, QJsonDocument(status).toJson(QJsonDocument::Compact));
    settings_.setValue("adminURLText", engine_.url().toString() + "/admin");

    ServiceDashboardViewModel::Environment env;
    env.settings = &settings_;
    env.tokenStore = std::make_unique<MemoryTokenStore>();
    env.urlOpener = &opener_;
    env.fileManager = &files_;
    env.hostName = QStringLiteral("Box");
    env.processOptions = ServiceProcessController::Options{.appDirectory = QString(), .checkoutDirectory = checkout_.root()};
    model_ = std::make_unique<ServiceDashboardViewModel>(std::move(env));
    view_ = std::make_unique<ContentView>(model_.get());
    thumbnailer_ = std::make_unique<Thumbnailer>(
        Thumbnailer::Options{.cacheRoot = cache_.filePath("thumbnails"),
                             .workerPath = PIPWREN_THUMBNAILER,
                             .timeoutMs = Thumbnailer::kDefaultTimeoutMs});
    view_->recentFiles()->setThumbnailer(thumbnailer_.get());
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    // The rows stay the same widgets while the recent files stay the same.
    QVERIFY(runAction([&](auto done) { model_->refreshStatus(done); }));
    QCOMPARE(rows().size(), 5);
  }

  void cleanupTestCase() {
    view_.reset();
    model_.reset();
  }

  void photosAndVideosShowTheirThumbnails() {
    QVERIFY(waitFor([&] { return view_->findChildren<QLabel*>("thumbnail").size() == 3; }, 60000));
    view_->resize(1080, 760);
    settle();
    const auto r = rows();
    QVERIFY(r[0]->findChild<QLabel*>("thumbnail"));
    QVERIFY(r[1]->findChild<QLabel*>("thumbnail"));
    QVERIFY(r[2]->findChild<QLabel*>("thumbnail"));
    QVERIFY(r[3]->findChild<QLabel*>("symbol:photo"));  // broken: the symbol stays
    QVERIFY(r[4]->findChild<QLabel*>("symbol:photo"));  // not a photo or video
    // Square crops: the wide photo keeps red left and blue right, the
    // upright one red above blue.
    const int side = RecentFilesList::kPictureSide;
    auto* wide = r[0]->findChild<QLabel*>("thumbnail");
    QCOMPARE(wide->size(), QSize(side, side));
    QVERIFY(reddish(pixelOf(wide, QPoint(side / 4, side / 2))));
    QVERIFY(bluish(pixelOf(wide, QPoint(3 * side / 4, side / 2))));
    auto* upright = r[1]->findChild<QLabel*>("thumbnail");
    QVERIFY(reddish(pixelOf(upright, QPoint(side / 2, side / 4))));
    QVERIFY(bluish(pixelOf(upright, QPoint(side / 2, 3 * side / 4))));
    save("12-recent-thumbnails");
  }

  void namesKeepTheirRoomAtTheSmallestSize() {
    view_->resize(ContentView::kMinimumWidth, ContentView::kMinimumHeight);
    settle();
    for (QWidget* row : rows()) {
      auto* name = row->findChild<QLabel*>("filename");
      QCOMPARE(name->toolTip(), name->text());
      QVERIFY2(name->width() >= name->fontMetrics().horizontalAdvance(name->text()),
               qPrintable(QStringLiteral("%1: %2 px").arg(name->text()).arg(name->width())));
    }
    save("13-recent-minimum-size");
    // Narrower still (a list of its own, sized at will): the time goes
    // first, the chip last, and the name is elided in the middle only when
    // nothing else is left to give.
    RecentFilesModel files;
    files.setStatus(model_->serviceStatus());
    RecentFilesList list;
    list.setModel(&files);
    list.show();
    // The longest name sets the room of every row, and the columns stay aligned.
    QWidget* row = list.findChildren<QWidget*>("recentEntry").front();
    auto* name = row->findChild<QLabel*>("filename");
    const int full = name->fontMetrics().horizontalAdvance(name->text());
    QVERIFY(full > name->fontMetrics().horizontalAdvance("notes.pdf"));
    const auto shownAt = [&](int width) {
      list.resize(width, list.sizeHint().height());
      settle();
      QStringList shown;
      for (const char* part : {"typeChip", "size", "syncedAt"}) {
        if (row->findChild<QWidget*>(part)->isVisibleTo(row)) shown << part;
      }
      QWidget* last = list.findChildren<QWidget*>("recentEntry").back();  // notes.pdf, a short name
      for (const char* part : {"typeChip", "size", "syncedAt"}) {
        if (last->findChild<QWidget*>(part)->isVisibleTo(last) != shown.contains(part)) shown << "misaligned";
      }
      return shown;
    };
    QCOMPARE(shownAt(1000), (QStringList{"typeChip", "size", "syncedAt"}));
    QCOMPARE(shownAt(RecentFilesList::kPictureSide + full + 4 + 62 + 60 + 30), (QStringList{"typeChip", "size"}));
    QCOMPARE(shownAt(RecentFilesList::kPictureSide + full + 4 + 60 + 20), QStringList{"typeChip"});
    QCOMPARE(shownAt(RecentFilesList::kPictureSide + full / 2), QStringList());
    QVERIFY(name->width() < full);

    // A name longer than any camera's does not take the other columns.
    ServiceStatus longer = *model_->serviceStatus();
    longer.recentSyncs[4].originalFilename = "a-very-long-file-name-from-the-phone-camera-roll-0004.mp4";
    files.setStatus(longer);
    list.resize(600, list.sizeHint().height());
    settle();
    QWidget* last = list.findChildren<QWidget*>("recentEntry").back();
    auto* lastName = last->findChild<QLabel*>("filename");
    QVERIFY(last->findChild<QWidget*>("syncedAt")->isVisibleTo(last));
    QVERIFY(lastName->width() < lastName->fontMetrics().horizontalAdvance(lastName->text()));
    QCOMPARE(lastName->toolTip(), "a-very-long-file-name-from-the-phone-camera-roll-0004.mp4");
    view_->resize(1080, 760);
    settle();
  }

  void aClickOpensTheFileAndTheMenuShowsIt() {
    QWidget* row = rows().front();
    opener_.opened.clear();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
    QCOMPARE(opener_.opened, QList<QUrl>{QUrl::fromLocalFile(stored("IMG_0412.PNG"))});

    // Shown selected by the file manager; without one, its folder opens.
    QAction* show = row->findChild<QAction*>("showInFolder");
    QVERIFY(show != nullptr);
    QCOMPARE(row->contextMenuPolicy(), Qt::ActionsContextMenu);
    files_.answers = true;
    show->trigger();
    QCOMPARE(files_.asked, QStringList{stored("IMG_0412.PNG")});
    QCOMPARE(opener_.opened.size(), 1);
    files_.answers = false;
    show->trigger();
    QCOMPARE(opener_.opened.back(), QUrl::fromLocalFile(QDir::cleanPath(target_.path())));

    // Failures say so in the message line.
    opener_.works = false;
    row->findChild<QAction*>("openFile")->trigger();
    QCOMPARE(model_->lastError().value_or(QString()), "无法打开文件，请在文件管理器中打开：" + stored("IMG_0412.PNG"));
    show->trigger();
    QCOMPARE(model_->lastError().value_or(QString()),
             "无法显示文件所在位置，请在文件管理器中打开：" + QDir::cleanPath(target_.path()));
    opener_.works = true;
  }

  void onlyFilesInsideTheFolderAreOpened_data() {
    QTest::addColumn<QString>("storedPath");
    QTest::addColumn<QString>("opened");
    QTest::newRow("inside") << "/srv/photos/2024/a.jpg" << "/srv/photos/2024/a.jpg";
    QTest::newRow("cleaned inside") << "/srv/photos/./b/../a.jpg" << "/srv/photos/a.jpg";
    QTest::newRow("climbs out") << "/srv/photos/../etc/passwd" << "";
    QTest::newRow("a sibling folder") << "/srv/photos-old/a.jpg" << "";
    QTest::newRow("relative") << "photos/a.jpg" << "";
    QTest::newRow("the folder itself") << "/srv/photos/" << "";
    QTest::newRow("none (a phone's view)") << "" << "";
  }
  void onlyFilesInsideTheFolderAreOpened() {
    QFETCH(QString, storedPath);
    QFETCH(QString, opened);
    ServiceStatus status;
    status.targetDir = "/srv/photos/";
    RecentSyncRecord record;
    record.storedPath = storedPath;
    QCOMPARE(storedFileOf(status, record).value_or(QString()), opened);
  }
};

QTEST_MAIN(RecentFilesTest)
#include "recentfiles_test.moc"
