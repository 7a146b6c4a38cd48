// A race of our own across a queued call, the way the workers talk to the
// window: ThreadSanitizer must report it with the options CI runs the tests
// under (.ci/sanitizers runs this and fails if it stays silent), so that
// quietening the uninstrumented toolkit never blinds the tool to our code.
#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace {

int shared = 0; // deliberately unguarded
// Relaxed: ThreadSanitizer sees no ordering through it, the loop below still
// knows that the window's side has read.
std::atomic<bool> readByMain{false};

// A worker of the program's own shape: a QThread whose run() calls the
// window's side through a queued call, then goes on writing.
class Worker : public QThread
{
public:
    explicit Worker(QCoreApplication& app) : app_(app) {}

protected:
    void run() override
    {
        QMetaObject::invokeMethod(
            &app_,
            [this] {
                volatile int seen = shared;
                (void)seen;
                readByMain.store(true, std::memory_order_relaxed);
                app_.quit();
            },
            Qt::QueuedConnection);
        while (!readByMain.load(std::memory_order_relaxed))
            QThread::yieldCurrentThread();
        shared = 1;
    }

private:
    QCoreApplication& app_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Worker worker(app);
    worker.start();
    const int code = app.exec();
    worker.wait();
    return code;
}
