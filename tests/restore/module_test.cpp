/*
 * Tests the browser module from outside, as a built library and through its host program.
 * In-process tests load the library, fetch its four functions by name and go from factory to
 * folder to items, watching how the unload answer follows the references held. Registration tests
 * write entries through the module or the host and read them back with RegistryKey in this
 * process. They create a TempMachineRoot before registering, and the host is started with this
 * process's environment, so both sides look at the same settings.
 */
#include "foundation/Registry.h"
#include "shellkit/ItemIdFrame.h"
#include "shellkit/NSEItem.h"
#include "shellkit/Registration.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/NSEItemId.h"
#include "shellkit/ShellModule.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace platform;

namespace {

const QString kVolid = QStringLiteral("0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6");

// The environment variable wins when it is set; otherwise the folder is found relative to the test
// program. canonicalFilePath() gives an empty string for a path that does not exist.
QString buildFolder()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (binaryDir.isEmpty())
        return QFileInfo(QCoreApplication::applicationDirPath() + "/../restore_browser").canonicalFilePath();
    return binaryDir + "/restore_browser";
}
// Canonical because the registration test compares it as text with the path the module stores; a
// symbolic link or ".." in it would make equal files look different.
QString modulePath() { return QFileInfo(buildFolder() + "/libMorluxNSE.so").canonicalFilePath(); }
QString hostPath() { return buildFolder() + "/MorluxNSEHost"; }

// The module loaded the way a host loads it.
class Module {
public:
    // A failed load leaves the function pointers null and reports nothing, so a test must check
    // loaded() before it calls through them.
    Module()
    {
        // RTLD_NOW resolves every function symbol at once, so a missing one fails here and not in
        // the middle of a test. RTLD_LOCAL keeps the module's symbols from serving libraries
        // loaded later.
        handle_ = ::dlopen(modulePath().toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            return;
        getClassObject = reinterpret_cast<ModuleGetClassObject>(::dlsym(handle_, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<ModuleCanUnloadNow>(::dlsym(handle_, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<ModuleRegisterServer>(::dlsym(handle_, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<ModuleUnregisterServer>(::dlsym(handle_, "DllUnregisterServer"));
    }
    // Unloading removes the code behind objects the module made. Declare the Module before any Ref
    // to such objects, so that they are released first.
    ~Module()
    {
        if (handle_)
            ::dlclose(handle_);
    }
    bool loaded() const { return handle_ && getClassObject && canUnloadNow && registerServer && unregisterServer; }

    // Returns an empty Ref on failure. The call hands out a reference that already counts for the
    // caller, so it is adopted; taking another would leave one that nobody releases.
    Ref<IClassFactory> factory()
    {
        void* object = nullptr;
        if (getClassObject(CLSID_RootFolder, IID_IClassFactory, &object) != S_OK)
            return {};
        return Ref<IClassFactory>::adopt(static_cast<IClassFactory*>(object));
    }

    ModuleGetClassObject getClassObject = nullptr;
    ModuleCanUnloadNow canUnloadNow = nullptr;
    ModuleRegisterServer registerServer = nullptr;
    ModuleUnregisterServer unregisterServer = nullptr;

private:
    void* handle_ = nullptr;
};

// An empty name reads the key's default value. A key that cannot be opened gives an empty
// RegistryValue, so callers need no separate check for a missing key.
RegistryValue valueAt(const QString& path, const QString& name = QString())
{
    RegistryKey key(RegistryRoot::LocalMachine);
    if (key.open(path, KeyRead) != 0)
        return {};
    return key.readValue(name);
}

bool keyExists(const QString& path)
{
    RegistryKey key(RegistryRoot::LocalMachine);
    return key.open(path, KeyRead) == 0;
}

// An exitCode of -1 means that the host did not end normally, which keeps a crash apart from the
// host's own error codes.
struct HostRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

// Runs the host to its end, or up to the event limit, and collects both output streams. The
// environment is read at each call, so changes a test has made to it reach the host.
HostRun runHost(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    process.setProcessEnvironment(environment);
    process.start(hostPath(), arguments);
    process.waitForFinished(testsupport::kEventLimitMs);
    return HostRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace

TEST(NseModule, ExportsExactlyTheFourEntryPoints)
{
    QProcess nm;
    // -D lists the dynamic symbols and --defined-only drops the ones the library merely imports,
    // which leaves what it exports.
    nm.start(QStringLiteral("nm"), {"-D", "--defined-only", modulePath()});
    if (!nm.waitForFinished(testsupport::kEventLimitMs) || nm.exitCode() != 0)
        GTEST_SKIP() << "nm is not available";
    QStringList names;
    // The symbol name is the last field of each line. Sorting makes the comparison independent of
    // the order nm prints.
    for (const QString& line : QString::fromUtf8(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        names << line.section(' ', -1);
    names.sort();
    EXPECT_EQ(names, (QStringList{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}));
}

TEST(NseModule, ClassObjectAndUnloadFollowTheLiveObjects)
{
    Module module;
    ASSERT_TRUE(module.loaded()) << modulePath().toStdString();
    // A non-null start value shows that the failing call clears the pointer itself.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(module.getClassObject(Guid{0x12345678}, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module.getClassObject(CLSID_RootFolder, IID_IClassFactory, nullptr), E_POINTER);
    // The class is known here but its class object does not offer this interface, hence a
    // different error from the unknown class above.
    EXPECT_EQ(module.getClassObject(CLSID_RootFolder, IID_INSEItem, &object), E_NOINTERFACE);
    EXPECT_EQ(module.canUnloadNow(), S_OK);

    Ref<IClassFactory> factory = module.factory();
    ASSERT_TRUE(factory);
    void* made = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_INSEFolder, &made), S_OK);
    Ref<CNSEFolder> root = Ref<CNSEFolder>::adopt(static_cast<CNSEFolder*>(made));
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    // A non-null outer object asks for aggregation, which the factory refuses. root is only
    // borrowed for the call.
    EXPECT_EQ(factory->CreateInstance(root.get(), IID_INSEFolder, &made), CLASS_E_NOAGGREGATION);

    EXPECT_TRUE(root->GetName().isEmpty());
    EXPECT_EQ(root->GetClassId(), CLSID_RootFolder);
    EXPECT_EQ(root->GetAttributes(0) & SFGAO_CANCOPY, 0u);
    std::vector<Ref<CNSEItem>> children;
    EXPECT_TRUE(root->listChildren(SHCONTF_FOLDERS, children));
    EXPECT_TRUE(children.empty());
    EXPECT_EQ(root->columns().size(), 5u);
    EXPECT_EQ(root->columns()[4].title, QStringLiteral("Last Protected"));

    // Children made from ids keep the module alive too, until released.
    const QByteArray list = joinItemIdList({NSEItemId{NSEItemId::Folder, "Docs", 42, kVolid}.element()});
    // The folder is rebuilt from its id alone: the root has just listed no children, yet binding
    // succeeds.
    Ref<CNSEItem> docs = root->bindToIdList(list);
    ASSERT_TRUE(docs);
    // With the root released, docs is the one item left, and it must still block unloading.
    root.reset();
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    docs.reset();
    // The factory is still held at this point, so a factory reference alone does not keep the
    // module loaded. LockServer() below is what does that without any item.
    EXPECT_EQ(module.canUnloadNow(), S_OK);

    factory->LockServer(true);
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    factory->LockServer(false);
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST(NseModule, RegistrationWritesAndRemovesTheEntries)
{
    TempMachineRoot machine;
    Module module;
    ASSERT_TRUE(module.loaded());
    const QString classKey = classKeyPath(CLSID_RootFolder);
    // Spelled out so that a change of the class id fails here, since the id is part of the key
    // paths and values checked below.
    const QString clsidText = QStringLiteral("{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4}");
    ASSERT_EQ(CLSID_RootFolder.text(), clsidText);

    // The second round registers over existing entries. It must succeed and leave the same values,
    // with one namespace found and not two.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(module.registerServer(), S_OK);
        EXPECT_EQ(valueAt(classKey).text(), QStringLiteral("Morlux Tarvik"));
        EXPECT_EQ(valueAt(classKey, "InfoTip").text(), QStringLiteral("Morlux Tarvik"));
        EXPECT_EQ(valueAt(classKey + "\\ProgID").text(), QStringLiteral("MorluxNSE.RootFolder"));
        EXPECT_EQ(valueAt(classKey + "\\InprocServer32").text(), modulePath());
        EXPECT_EQ(valueAt(classKey + "\\InprocServer32", "ThreadingModel").text(), QStringLiteral("Both"));
        EXPECT_EQ(valueAt(classKey + "\\ShellFolder", "Attributes").dword(), 0xA8040004u);
        // Only the presence of a text value is checked, not what it says.
        EXPECT_TRUE(valueAt(classKey + "\\ShellFolder", "WantsFORPARSING").isText());
        EXPECT_EQ(valueAt(classKey + "\\DefaultIcon").text(), QStringLiteral(MORLUX_SVC_PATH ",0"));
        EXPECT_EQ(valueAt("SOFTWARE\\Classes\\MorluxNSE.RootFolder\\CLSID").text(), clsidText);
        EXPECT_TRUE(keyExists(junctionKeyPath(NamespaceLocation::MyComputer, CLSID_RootFolder)));
        EXPECT_EQ(valueAt(kApprovedKeyPath, clsidText).text(), QStringLiteral("Morlux Tarvik"));
        // Reads the entries back through the lookup by location, which has to join the junction,
        // the name and the module path again.
        const std::vector<RegisteredNamespace> found = registeredNamespaces(NamespaceLocation::MyComputer);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, QStringLiteral("Morlux Tarvik"));
        EXPECT_EQ(found[0].modulePath, modulePath());
    }

    // The second round finds nothing left to remove and must still report success.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(module.unregisterServer(), S_OK);
        EXPECT_FALSE(keyExists(classKey));
        EXPECT_FALSE(keyExists("SOFTWARE\\Classes\\MorluxNSE.RootFolder"));
        EXPECT_FALSE(keyExists(junctionKeyPath(NamespaceLocation::MyComputer, CLSID_RootFolder)));
        // Under the approved key the class is a named value and not a key of its own, so its
        // removal shows as type RegNone.
        EXPECT_EQ(valueAt(kApprovedKeyPath, clsidText).type, RegNone);
        EXPECT_TRUE(registeredNamespaces(NamespaceLocation::MyComputer).empty());
    }
}

TEST(NseModule, RegistrationWithoutTheRightToWriteFails)
{
    TempMachineRoot machine;
    // The child's exit code tells the failures apart: 10 when the module did not load, 11 when
    // registering gave any result other than SELFREG_E_CLASS.
    const int result = runAsNobody([] {
        Module module;
        if (!module.loaded())
            return 10;
        const HRESULT registered = module.registerServer();
        return registered == SELFREG_E_CLASS ? 0 : 11;
    });
    if (result == -2)
        GTEST_SKIP() << "needs root to run a child as nobody";
    EXPECT_EQ(result, 0);
    // Checked from the parent: the refused attempt must not leave a namespace that can be found.
    EXPECT_TRUE(registeredNamespaces(NamespaceLocation::MyComputer).empty());
}

TEST(NseHost, RegistrationMakesTheRootAppearAndUnregistrationRemovesIt)
{
    TempMachineRoot machine;
    TempUserConfig config;
    // The baseline: with nothing registered the host lists no roots, so the line seen later comes
    // from the registration.
    EXPECT_EQ(runHost({"computer"}).output, QString());

    const HostRun registered = runHost({"register"});
    ASSERT_EQ(registered.exitCode, 0) << registered.errors.toStdString();
    const HostRun computer = runHost({"computer"});
    EXPECT_EQ(computer.output, QStringLiteral("folder\tMorlux Tarvik\t{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4}\n"));

    const HostRun root = runHost({"list", "Morlux Tarvik"});
    EXPECT_EQ(root.exitCode, 0) << root.errors.toStdString();
    EXPECT_EQ(root.output, QString());

    // An id saved in this process is rebuilt by the host's.
    const QByteArray folderList = joinItemIdList({NSEItemId{NSEItemId::Folder, "Data (D:)", 3, kVolid}.element(),
                                                  NSEItemId{NSEItemId::Folder, "Docs", 42, kVolid}.element()});
    // The id crosses the process border as hex text and must come back byte for byte.
    const HostRun id = runHost({"id", "--id", QString::fromLatin1(folderList.toHex())});
    EXPECT_EQ(id.exitCode, 0) << id.errors.toStdString();
    EXPECT_EQ(id.output.trimmed(), QString::fromLatin1(folderList.toHex()));
    const QByteArray fileList = joinItemIdList({NSEItemId{NSEItemId::FileVersion, "a.txt", 77, kVolid}.element()});
    // Listing a file's id prints the file itself, as there is nothing below it.
    EXPECT_EQ(runHost({"list", "--id", QString::fromLatin1(fileList.toHex())}).output, QStringLiteral("file\ta.txt\n"));
    QByteArray hostile = fileList;
    hostile[4 + 3] = 0x7F;  // a name length far past the element
    // Exit code 1 shows an orderly refusal; a crash on the bad length would give -1.
    EXPECT_EQ(runHost({"list", "--id", QString::fromLatin1(hostile.toHex())}).exitCode, 1);

    const HostRun unregistered = runHost({"unregister"});
    ASSERT_EQ(unregistered.exitCode, 0) << unregistered.errors.toStdString();
    EXPECT_EQ(runHost({"computer"}).output, QString());
    // With the registration gone the name no longer resolves, so the listing that gave 0 before
    // now fails.
    EXPECT_EQ(runHost({"list", "Morlux Tarvik"}).exitCode, 1);
}

TEST(NseHost, RefusesAFileThatIsNotAModule)
{
    TempMachineRoot machine;
    // The file exists, so the refusal comes from loading it and not from a missing path.
    writeFileBytes(machine.path("/notamodule.so"), "not an ELF file");
    const HostRun run = runHost({"register", machine.path("/notamodule.so")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(registeredNamespaces(NamespaceLocation::MyComputer).empty());
}
