// Thumbnails of received files: every kind decoded by the real worker
// process at the right size and orientation, the desktop's shared cache
// named and tagged as file managers expect and reused, and broken or
// hostile files answered with no thumbnail within the time limit.
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "desktop/tests/testsupport.hpp"
#include "desktop/tests/thumbnailfixtures.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Generous for a sanitized build on a busy machine; the hang test sets its own.
constexpr int kTestTimeoutMs = 30000;

struct Made {
  QString thumbnail;  // empty: none
  qint64 ms = 0;
};

// Asks t for file's thumbnail and waits for the answer.
Made make(Thumbnailer& t, const QString& file, ThumbnailKind kind) {
  QSignalSpy done(&t, &Thumbnailer::finished);
  QElapsedTimer clock;
  clock.start();
  t.request(file, kind);
  if (!waitFor([&] { return !done.isEmpty(); }, kTestTimeoutMs + 5000)) return {QStringLiteral("<no answer>"), -1};
  return {done.front().at(1).toString(), clock.elapsed()};
}

}  // namespace

class ThumbnailsTest : public QObject {
  Q_OBJECT

  QTemporaryDir media_;
  QTemporaryDir cacheDir_;
  QString file(const QString& name) const { return media_.filePath(name); }
  Thumbnailer::Options options(int timeoutMs = kTestTimeoutMs) const {
    return {.cacheRoot = cacheDir_.filePath("thumbnails"), .workerPath = PIPWREN_THUMBNAILER, .timeoutMs = timeoutMs};
  }

 private slots:
  void initTestCase() {
    const QImage wide = halves(300, 150);
    QVERIFY(wide.save(file("wide.png"), "png"));
    QVERIFY(wide.save(file("wide.webp"), "webp"));
    QVERIFY(writeTurnedJpeg(file("turned.jpg"), 400, 200));
    QVERIFY(runTool("ffmpeg", {"-v", "error", "-y", "-i", file("wide.png"), file("wide.gif")}));
    QVERIFY(runTool("heif-enc", {"-q", "60", "-o", file("wide.heic"), file("wide.png")}));
    const QStringList still{"-v", "error", "-y", "-loop", "1", "-i", file("wide.png"), "-t", "2", "-r", "10",
                            "-pix_fmt", "yuv420p"};
    QVERIFY(runTool("ffmpeg", still + QStringList{"-c:v", "libx264", file("clip.mp4")}));
    // A phone held upright: stored landscape, turned a quarter by the
    // container's display matrix (written when the stream is copied).
    QVERIFY(runTool("ffmpeg", still + QStringList{"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v",
                                                  "hvc1", file("stored.mov")}));
    QVERIFY(runTool("ffmpeg", {"-v", "error", "-y", "-i", file("stored.mov"), "-c", "copy", "-metadata:s:v:0",
                               "rotate=90", file("turned.mov")}));

    // Broken ones of each kind.
    QVERIFY(writeBytes(file("broken.jpg"), QByteArray::fromHex("ffd8ffe000104a464946") + QByteArray(4000, 'x')));
    QVERIFY(writePngBomb(file("bomb.png")));
    QVERIFY(writeBytes(file("broken.gif"), QByteArray("GIF89a") + QByteArray(200, '\xff')));
    QVERIFY(writeBytes(file("broken.webp"), QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16) + QByteArray(64, '\x7f')));
    QFile heic(file("wide.heic"));
    QVERIFY(heic.open(QIODevice::ReadOnly));
    QVERIFY(writeBytes(file("truncated.heic"), heic.read(heic.size() / 2)));
    QFile mov(file("turned.mov"));
    QVERIFY(mov.open(QIODevice::ReadOnly));
    QVERIFY(writeBytes(file("truncated.mov"), mov.read(600)));
    QVERIFY(runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", file("sound-only.mp4")}));
  }

  void eachKindGivesAThumbnailTheRightWayUp_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("video");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("red");  // where the red half is: left, top or bottom
    QTest::newRow("jpeg with EXIF orientation") << "turned.jpg" << false << QSize(64, 128) << "top";
    QTest::newRow("png") << "wide.png" << false << QSize(128, 64) << "left";
    QTest::newRow("gif") << "wide.gif" << false << QSize(128, 64) << "left";
    QTest::newRow("webp") << "wide.webp" << false << QSize(128, 64) << "left";
    QTest::newRow("heic") << "wide.heic" << false << QSize(128, 64) << "left";
    QTest::newRow("mp4 h.264") << "clip.mp4" << true << QSize(128, 64) << "left";
    // ffmpeg's "rotate=90" is a quarter turn counterclockwise, as players show it.
    QTest::newRow("mov hevc turned") << "turned.mov" << true << QSize(64, 128) << "bottom";
  }
  void eachKindGivesAThumbnailTheRightWayUp() {
    QFETCH(QString, name);
    QFETCH(bool, video);
    QFETCH(QSize, size);
    QFETCH(QString, red);
    Thumbnailer t(options());
    const Made made = make(t, file(name), video ? ThumbnailKind::video : ThumbnailKind::image);
    QVERIFY2(!made.thumbnail.isEmpty(), qPrintable(name));
    const QImage image(made.thumbnail);
    QCOMPARE(image.size(), size);
    const int w = size.width(), h = size.height();
    const QPoint top(w / 2, h / 4), bottom(w / 2, 3 * h / 4), left(w / 4, h / 2), right(3 * w / 4, h / 2);
    const QPoint redAt = red == "top" ? top : red == "bottom" ? bottom : left;
    const QPoint blueAt = red == "top" ? bottom : red == "bottom" ? top : right;
    QVERIFY2(reddish(image.pixelColor(redAt)), qPrintable(image.pixelColor(redAt).name()));
    QVERIFY2(bluish(image.pixelColor(blueAt)), qPrintable(image.pixelColor(blueAt).name()));
  }

  void cacheIsSharedWithTheDesktop() {
    QDir().mkpath(file("相册"));
    const QString photo = file("相册/照片 1.png");
    QVERIFY(halves(300, 150).save(photo, "png"));
    const QString root = cacheDir_.filePath("thumbnails");
    const QString uri = "file://" + QString::fromLatin1(QUrl::toPercentEncoding(QFileInfo(photo).absoluteFilePath(), "/"));
    QVERIFY(uri.contains("/%E7%9B%B8%E5%86%8C/%E7%85%A7%E7%89%87%201.png"));
    QCOMPARE(ThumbnailCache::uriOf(photo), uri);
    const QString md5 = QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex();

    {
      Thumbnailer t(options());
      QCOMPARE(make(t, photo, ThumbnailKind::image).thumbnail, root + "/normal/" + md5 + ".png");
      QCOMPARE(t.decodesStarted(), 1);
    }
    const QImage tags(root + "/normal/" + md5 + ".png");
    QCOMPARE(tags.text("Thumb::URI"), uri);
    QCOMPARE(tags.text("Thumb::MTime"), QString::number(QFileInfo(photo).lastModified().toSecsSinceEpoch()));
    // Owner-only, as the other programs sharing the cache make them.
    const QFileDevice::Permissions others(0x0077);
    QCOMPARE(QFileInfo(root + "/normal/" + md5 + ".png").permissions() & others, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(root + "/normal").permissions() & others, QFileDevice::Permissions());

    // Another run (or a file manager) finds it without decoding again.
    Thumbnailer again(options());
    QCOMPARE(make(again, photo, ThumbnailKind::image).thumbnail, root + "/normal/" + md5 + ".png");
    QCOMPARE(again.decodesStarted(), 0);

    // A file manager's large thumbnail of another file serves the app too.
    const QString other = file("other.png");
    QVERIFY(halves(600, 300).save(other, "png"));
    QImage large = halves(256, 128);
    large.setText("Thumb::URI", ThumbnailCache::uriOf(other));
    large.setText("Thumb::MTime", QString::number(QFileInfo(other).lastModified().toSecsSinceEpoch()));
    QDir().mkpath(root + "/large");
    const QString largePath = again.cache().pathFor(other, ThumbnailFlavor::large);
    QCOMPARE(largePath, root + "/large/" + QCryptographicHash::hash(ThumbnailCache::uriOf(other).toUtf8(),
                                                                     QCryptographicHash::Md5).toHex() + ".png");
    QVERIFY(large.save(largePath, "png"));
    QCOMPARE(make(again, other, ThumbnailKind::image).thumbnail, largePath);
    QCOMPARE(again.decodesStarted(), 0);

    // A changed file gets a new one.
    QFile changed(photo);
    QVERIFY(changed.open(QIODevice::ReadWrite));
    QVERIFY(changed.setFileTime(QFileInfo(photo).lastModified().addSecs(60), QFileDevice::FileModificationTime));
    changed.close();
    QVERIFY(!again.cached(photo));
    QCOMPARE(make(again, photo, ThumbnailKind::image).thumbnail, root + "/normal/" + md5 + ".png");
    QCOMPARE(again.decodesStarted(), 1);
    QCOMPARE(QImage(root + "/normal/" + md5 + ".png").text("Thumb::MTime"),
             QString::number(QFileInfo(photo).lastModified().toSecsSinceEpoch()));
  }

  void brokenFilesGiveNoThumbnail_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("video");
    QTest::newRow("jpeg without a picture") << "broken.jpg" << false;
    QTest::newRow("png decompression bomb") << "bomb.png" << false;
    QTest::newRow("gif") << "broken.gif" << false;
    QTest::newRow("webp") << "broken.webp" << false;
    QTest::newRow("truncated heic") << "truncated.heic" << false;
    QTest::newRow("truncated mov") << "truncated.mov" << true;
    QTest::newRow("mp4 without a video stream") << "sound-only.mp4" << true;
  }
  void brokenFilesGiveNoThumbnail() {
    QFETCH(QString, name);
    QFETCH(bool, video);
    const ThumbnailKind kind = video ? ThumbnailKind::video : ThumbnailKind::image;
    Thumbnailer t(options());
    const Made made = make(t, file(name), kind);
    QCOMPARE(made.thumbnail, QString());
    QVERIFY(made.ms < kTestTimeoutMs);
    // The failure is remembered for the file as it is: no second decode.
    QVERIFY(t.cache().hasFailed(file(name)));
    QVERIFY(t.cache().failurePathFor(file(name)).contains("/fail/pipwren-1/"));
    QCOMPARE(make(t, file(name), kind).thumbnail, QString());
    QCOMPARE(t.decodesStarted(), 1);
  }

  // A decoder that never returns is stopped at the limit while the app's
  // event loop keeps running.
  void aHangingDecodeEndsAtTheLimit() {
    QTemporaryDir bin;
    const QString worker = writeScript(bin.filePath("worker"), "exec sleep 60\n");
    Thumbnailer::Options o = options(1500);
    o.workerPath = worker;
    o.cacheRoot = bin.filePath("cache");
    Thumbnailer t(o);
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    const Made made = make(t, file("wide.png"), ThumbnailKind::image);
    QCOMPARE(made.thumbnail, QString());
    QVERIFY2(made.ms >= 1400 && made.ms < 6000, qPrintable(QString::number(made.ms)));
    QVERIFY(ticks >= 10);

    // Without a worker program: no thumbnail, and nothing recorded against the file.
    o.workerPath = bin.filePath("missing");
    o.cacheRoot = bin.filePath("cache2");
    Thumbnailer none(o);
    QCOMPARE(make(none, file("wide.png"), ThumbnailKind::image).thumbnail, QString());
    QVERIFY(!none.cache().hasFailed(file("wide.png")));
  }
};

QTEST_GUILESS_MAIN(ThumbnailsTest)
#include "thumbnails_test.moc"
