// The recorder program: starts the modules in order, creates the main window and runs the
// event loop until the main window closes, then stops the modules in reverse order.
//
// The number formats and the diagnostics log (with its debug-mode decision and start line)
// are set up by their modules before main runs, and the log's end line is written after
// main returns, so it is the last line of every run.
#include "Deck1Frm.h"
#include "MainFrm.h"
#include "VmkDXPlayer.h"
#include "VmkDialogs.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

// Runs in signal context: only writes one byte to the pipe.
void OnTerminationSignal(int sig)
{
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// A recorder stopped from a terminal or a service manager (Ctrl+C, SIGTERM) closes its main
// window like "Salir": every deck finishes its file and saves its settings.
void CloseOnTerminationSignals(QObject *parent)
{
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte;
        while (::read(gSignalPipe[0], &byte, 1) > 0) {
        }
        if (frmMain)
            frmMain->close();
        // Every event loop ends, also that of a dialog or box that was open: the program's
        // end does not wait for anyone to close it.
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // A second signal ends the program at once, should the orderly close hang.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // After the log has decided the debug mode, which chooses the plug-ins' folder, and
    // before any window exists.
    LoadAudioPlugins();

    // The application's title is its name, "Quorvane" (the program's file name). It is not set
    // as the display name: desktops would append that to every window title.
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    int result = 0;
    {
        auto *window = new TfrmMain;
        bool run = true;
        try {
            run = window->FormCreate();
        } catch (const std::exception &e) {
            // What was set up stays; the user is told, as for any error of the program.
            ReportException(e);
        } catch (...) {
            ReportUnknownException();
        }
        if (run) {
            CloseOnTerminationSignals(&app);
            window->show();
            result = app.exec();
        }
        delete window;
    }

    // Every window is gone: no deck can open a stream or call the audio library any more.
    TfrmDeck1::CancelaAperturasURL();
    FreeAudioLibrary();
    return result;
}
