#pragma once
// What a Qt program shows, read the way a screen reader reads it: on a session bus of the test's own, the test
// plays the desktop's accessibility service ("org.a11y.Bus", whose GetAddress names that same bus), so a program
// started with environment() publishes its widgets there over AT-SPI; the test then finds a control by its name and
// where it is on the screen, or reads what a text field holds. The service answers on the thread that runs the
// test's Qt event loop, so waits keep that loop turning. Every call is bounded.
#include <QRect>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harbinode::testing {

struct Accessible {
    QString service;  // the program's connection on the bus
    QString path;
    QString name;         // a button's or a label's text
    QString description;  // a text field's placeholder
    QRect extents;        // on the screen
};

class AccessibleApp {
public:
    // Make it before the program starts: Qt looks for the service once, at its first accessible widget.
    explicit AccessibleApp(const std::string& busAddress);
    ~AccessibleApp();
    // Waits, turning the Qt event loop, until `done` holds or `limitMs` has passed.
    static bool waitUntil(const std::function<bool()>& done, int limitMs);
    AccessibleApp(const AccessibleApp&) = delete;
    AccessibleApp& operator=(const AccessibleApp&) = delete;

    // What the program's environment needs for it to publish to this bus.
    std::map<std::string, std::string> environment() const;
    // The program whose tree is read.
    void attach(pid_t pid) { pid_ = pid; service_.reset(); }

    // Every object on screen now, from the program's windows down; hidden parts are skipped.
    std::vector<Accessible> showing();
    // The first object on screen that matches, waiting at most `limit` for one to appear.
    std::optional<Accessible> waitFor(const std::function<bool(const Accessible&)>& match, int limitMs = 20000);
    // What a text field holds.
    QString text(const Accessible& field);

private:
    std::optional<QString> service();
    void walk(const QString& service, const QString& path, int depth, std::vector<Accessible>& found);

    class Service;

    std::string busAddress_;
    QString connectionName_;
    std::unique_ptr<Service> serviceObject_;
    pid_t pid_ = -1;
    std::optional<QString> service_;
};

}  // namespace harbinode::testing
