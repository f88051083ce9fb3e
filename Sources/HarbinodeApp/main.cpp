// HarbinodeApp: the owner's console in the tray and the panel at the top of the screen. This file only builds the
// real services and hands them to the app's library.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Model/PairingModel.hpp"
#include "HarbinodeApp/Model/PhoneModel.hpp"
#include "HarbinodeApp/Services/DataFolder.hpp"
#include "HarbinodeApp/Services/NodeConnectionLoadReports.hpp"
#include "HarbinodeApp/Services/NodeConnectionRoutes.hpp"
#include "HarbinodeApp/Services/Notifier.hpp"
#include "HarbinodeApp/Services/OwnerSigningKey.hpp"
#include "HarbinodeApp/Services/SystemServices.hpp"
#include "HarbinodeApp/Views/AppDelegate.hpp"
#include "HarbinodeApp/Views/PairingSection.hpp"
#include "HarbinodeApp/Views/PhoneModelSource.hpp"
#include "HarbinodeApp/Views/PhoneSection.hpp"
#include "HarbinodeApp/Views/QtFolderChooser.hpp"
#include "HarbinodePlatform/Desktop/DesktopFiles.hpp"
#include "HarbinodePlatform/Desktop/NotificationCenter.hpp"
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"
#include "HarbinodePlatform/Desktop/SingleInstance.hpp"
#include "HarbinodePlatform/Desktop/Speaker.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <memory>

// Runs in a fixed order: data folder, single-instance check, services, the lazily built models,
// the app delegate, then the event loop, whose exit code is returned. The closures below capture
// locals of this function by reference, which holds because those locals live until exec() has
// returned.
int main(int argc, char** argv) {
    using namespace harbinode;
    // The panel's placement and "every desktop" are X11 window-manager hints.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // Constructed after the platform variable is set, because Qt picks its platform plugin while
    // the application object is being built. A value the user has already set is kept.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Harbinode"));
    QApplication::setApplicationDisplayName(QStringLiteral("Harbinode"));
    QApplication::setDesktopFileName(QStringLiteral("harbinode"));

    const std::string dataFolder = DataFolder::in(currentHomeFolder());
    // Has to come before SingleInstance, which is given this folder.
    DataFolder::ensure(dataFolder);
    // One copy per user: a later start shows the running copy's console and ends.
    SingleInstance instance(dataFolder);
    if (!instance.isFirst()) {
        // A later copy ends here in both cases, before it builds any service: with 0 when the
        // hand-over succeeds within ten seconds, otherwise with 1 and a line on stderr.
        if (instance.handOver(std::chrono::seconds(10))) return 0;
        std::fprintf(stderr, "Harbinode is already running but did not answer; quit it and start it again.\n");
        return 1;
    }

    // One notifier object is shared by the console services and, through ensureModel, by the
    // pairing services.
    auto notifier = std::make_shared<Notifier>(std::make_shared<FreedesktopNotificationCenter>());
    auto secrets = systemSecretStore();
    MenuBarModel::Services services;
    services.processes = std::make_shared<SystemProcessRunner>();
    services.loadReports = std::make_shared<NodeConnectionLoadReports>(dataFolder, systemNodeConnectionServices());
    services.notifier = notifier;
    services.speaker = std::make_shared<EspeakSpeaker>();
    services.folderChooser = std::make_shared<QtFolderChooser>();
    services.languageModel = std::make_shared<UnavailableLanguageModel>();
    services.clock = std::make_shared<SystemClock>();
    services.authenticator = std::make_shared<PolkitOwnerAuthenticator>();
    services.secrets = secrets;
    services.routes = std::make_shared<NodeConnectionRoutes>(dataFolder, systemNodeConnectionServices());
    // These pointers stay empty until ensureModel runs. Locals are destroyed in reverse order, so
    // the source goes first, then phones, pairing and finally the model the others refer to.
    std::unique_ptr<MenuBarModel> model;
    std::unique_ptr<PairingModel> pairing;
    // Declared after the model they read, so they are gone before it.
    std::unique_ptr<PhoneModel> phones;
    std::unique_ptr<PhoneModelSource> phoneSource;

    FreedesktopFiles files;
    MenuBarView::Parts console;
    console.files = &files;
    // Reads the pointer when called, not now, so it must not run before ensureModel has filled it.
    // The same goes for the decline and section closures.
    console.answers.approve = [&] { model->approve(); };
    console.answers.decline = [&] { model->decline(); };
    console.pairingSection = [&]() -> QWidget* {
        // The section gets a function instead of a key, so the owner's key is looked up when the
        // section asks for it and not when the panel is built.
        return new PairingSection(*pairing, [&] { return OwnerSigningKey(secrets, dataFolder).signer(); });
    };
    console.phoneSection = [&]() -> QWidget* { return new PhoneSection(*phoneSource); };
    console.quit = [] { QApplication::quit(); };

    // The phone links start before the launch asks for the model, so either may make it first.
    auto ensureModel = [&]() -> MenuBarModel& {
        // Only the model pointer is tested, so all four objects have to be made in this one block.
        // The order matters: pairing and phones take the model, and the source takes phones.
        if (!model) {
            model = std::make_unique<MenuBarModel>(dataFolder, services);
            pairing = std::make_unique<PairingModel>(*model, systemPairingServices(notifier));
            phones = std::make_unique<PhoneModel>(*model, systemPhoneServices());
            phoneSource = std::make_unique<PhoneModelSource>(*phones);
        }
        return *model;
    };
    AppDelegate::Launch launch;
    launch.model = ensureModel;
    launch.publishReceiptSignerKey = [&](std::function<void()> done) {
        // Uses the model without calling ensureModel, so launch.model or startPhoneLinks must have
        // run earlier; watchAgentRequests has the same need.
        model->publishReceiptSignerKeyInBackground(std::move(done));
    };
    launch.watchAgentRequests = [&] { model->watchAgentRequests(); };
    launch.startPhoneLinks = [&] {
        ensureModel();
        phones->start();
    };
    AppDelegate app(launch, console);
    app.applicationDidFinishLaunching();
    // Set up last because the callback uses app, which must exist before another copy can ask for
    // the console.
    instance.listen([&] { app.showConsole(); });
    return application.exec();
}
