// A small Windows program the Wine tier runs beside the program under test,
// to read and prepare what a user cannot see: the Credential Manager, the
// program's top-level window as the Windows API reports it, and what the
// system's certificate check makes of a service host's certificates.
//
//   wine_probe cred-write <target> <text>   stores a generic credential
//   wine_probe cred-read <target>           prints one, or exits with 2
//   wine_probe cred-list <filter>           prints the targets matching
//   wine_probe window <title>               prints the window's facts
//   wine_probe cert-check <list file> <server name>   checks server certificates
//   wine_probe shortcut <file.lnk>          prints the shortcut's target
//   wine_probe uia <title> [<depth>]        prints the program's UI Automation trees
//   wine_probe share-folder <path>          makes a folder every user may read
//   wine_probe file-security <path>         prints a file's owner and access list
//   wine_probe console-run <exe> <folder> <out file>   starts a program as
//                                           cmd.exe does, from a console of the probe's
//                                           own, and writes that console's text to the file
//   wine_probe image-plugin <folder> <plug-in> <format>   loads a packaged
//                                           Qt image plug-in, checks it names the format
//
// uia asks the window of that title, and every other visible top-level
// window of its process (dialogs, notices), for its UI Automation provider
// (WM_GETOBJECT with UiaRootObjectId, which Qt answers) through
// uiautomationcore's node functions and prints one JSON object a line per
// element down to that depth (all, without one), in tree order, each
// window's root at depth 0:
// its depth, control type, name, bounding rectangle in screen pixels,
// whether it is enabled, offscreen and has the keyboard focus, its toggle
// state, its value and its automation id (null where the element, or the
// UI Automation of the system, has none). Wine 8 reaches only each
// window's root element of another process: it knows neither the
// rectangle, the value nor the toggle state, and its UiaNavigate does not
// return there, so the walk asks for depth 0.
//
// The list file of cert-check holds one check a line: a label, the path of
// a CA certificate and the path of a server certificate (PEM), separated by
// tabs. Each server certificate is checked as Schannel checks a TLS server:
// a chain built by a chain engine that trusts the CA alone, then the SSL
// policy for the server name. One line is printed per check,
// "accepted <label>" or "refused <label>: <why>", and a last line
// "checked <n>". All checks run in this one process.
//
// Text is UTF-8 on the command line and in the output. Exits with 1 on a
// failed call, printing the Windows error.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <oleauto.h>
#include <sddl.h>
#include <shlobj.h>
#include <uiautomationclient.h>
#include <uiautomationcore.h>
#include <wincred.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t *text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    }
    if (length < 0 && !out.empty()) {
        out.pop_back(); // the terminating zero
    }
    return out;
}

int failed(const char *call)
{
    std::printf("FAILED %s: error %lu\n", call, GetLastError());
    return 1;
}

int credWrite(const wchar_t *target, const wchar_t *text)
{
    std::string blob = utf8(text);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target);
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlob = reinterpret_cast<BYTE *>(blob.data());
    credential.CredentialBlobSize = DWORD(blob.size());
    return CredWriteW(&credential, 0) ? 0 : failed("CredWriteW");
}

int credRead(const wchar_t *target)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &credential)) {
        if (GetLastError() == ERROR_NOT_FOUND) {
            std::printf("NOT FOUND\n");
            return 2;
        }
        return failed("CredReadW");
    }
    std::fwrite(credential->CredentialBlob, 1, credential->CredentialBlobSize, stdout);
    std::printf("\n");
    CredFree(credential);
    return 0;
}

int credList(const wchar_t *filter)
{
    DWORD count = 0;
    PCREDENTIALW *credentials = nullptr;
    if (!CredEnumerateW(filter, 0, &count, &credentials)) {
        return GetLastError() == ERROR_NOT_FOUND ? 0 : failed("CredEnumerateW");
    }
    for (DWORD i = 0; i < count; ++i) {
        std::printf("%s\n", utf8(credentials[i]->TargetName).c_str());
    }
    CredFree(credentials);
    return 0;
}

int window(const wchar_t *title)
{
    const HWND handle = FindWindowW(nullptr, title);
    if (!handle) {
        return failed("FindWindowW");
    }
    RECT frame = {};
    RECT client = {};
    GetWindowRect(handle, &frame);
    GetClientRect(handle, &client);
    const LONG style = GetWindowLongW(handle, GWL_STYLE);
    const LONG extended = GetWindowLongW(handle, GWL_EXSTYLE);
    DWORD affinity = 0;
    if (!GetWindowDisplayAffinity(handle, &affinity)) {
        return failed("GetWindowDisplayAffinity");
    }
    std::printf("hwnd=%p client=%ldx%ld frame=%ldx%ld style=0x%08lx exstyle=0x%08lx affinity=0x%lx\n",
                static_cast<void *>(handle), client.right,
                client.bottom, frame.right - frame.left, frame.bottom - frame.top, static_cast<unsigned long>(style),
                static_cast<unsigned long>(extended), affinity);
    std::printf("caption=%d topmost=%d transparent=%d layered=%d visible=%d\n", (style & WS_CAPTION) == WS_CAPTION,
                (extended & WS_EX_TOPMOST) != 0, (extended & WS_EX_TRANSPARENT) != 0,
                (extended & WS_EX_LAYERED) != 0, IsWindowVisible(handle) != FALSE);
    return 0;
}

// A Windows error code with its name or words, on one line.
std::string errorText(DWORD code)
{
    static const struct
    {
        DWORD code;
        const char *name;
    } known[] = {
        {DWORD(TRUST_E_CERT_SIGNATURE), "TRUST_E_CERT_SIGNATURE"},
        {DWORD(CERT_E_CN_NO_MATCH), "CERT_E_CN_NO_MATCH"},
        {DWORD(CERT_E_UNTRUSTEDROOT), "CERT_E_UNTRUSTEDROOT"},
        {DWORD(CERT_E_EXPIRED), "CERT_E_EXPIRED"},
        {DWORD(CERT_E_CHAINING), "CERT_E_CHAINING"},
        {DWORD(CERT_E_WRONG_USAGE), "CERT_E_WRONG_USAGE"},
    };
    std::string words;
    for (const auto &entry : known) {
        if (entry.code == code) {
            words = entry.name;
        }
    }
    if (words.empty()) {
        wchar_t *text = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
        words = length ? utf8(text, int(length)) : std::string("no text");
        LocalFree(text);
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
            words.pop_back();
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
    return std::string(hex) + " (" + words + ")";
}

// The chain's trust error bits in words.
std::string trustErrors(DWORD status)
{
    static const struct
    {
        DWORD bit;
        const char *name;
    } names[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "CERT_TRUST_IS_NOT_TIME_VALID"},
        {CERT_TRUST_IS_REVOKED, "CERT_TRUST_IS_REVOKED"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "CERT_TRUST_IS_UNTRUSTED_ROOT"},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
        {CERT_TRUST_INVALID_EXTENSION, "CERT_TRUST_INVALID_EXTENSION"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "CERT_TRUST_IS_PARTIAL_CHAIN"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(status));
    std::string out = std::string("trust status ") + hex;
    for (const auto &name : names) {
        if (status & name.bit) {
            out += std::string(" ") + name.name;
        }
    }
    return out;
}

// A certificate context from a PEM file, or null with the reason.
PCCERT_CONTEXT readCertificate(const std::string &path, std::string &why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + path;
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
        why = "no PEM certificate in " + path + ": " + errorText(GetLastError());
        return nullptr;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
    if (!context) {
        why = "CertCreateCertificateContext on " + path + ": " + errorText(GetLastError());
    }
    return context;
}

// Whether the system's certificate check accepts the server certificate
// for the server name with the CA as the only trusted root; why not, if not.
bool serverCertificateAccepted(const std::string &caPath, const std::string &serverPath, const wchar_t *serverName,
                               std::string &why)
{
    PCCERT_CONTEXT ca = readCertificate(caPath, why);
    if (!ca) {
        return false;
    }
    PCCERT_CONTEXT server = readCertificate(serverPath, why);
    if (!server) {
        CertFreeCertificateContext(ca);
        return false;
    }
    bool accepted = false;
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    HCERTCHAINENGINE engine = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_ENGINE_CONFIG config = {};
    // The Windows 7 form of the configuration, the first with an exclusive
    // root; Wine takes no later one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots;
    if (!roots || !CertAddCertificateContextToStore(roots, ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
        why = "the CA's memory store: " + errorText(GetLastError());
    } else if (!CertCreateCertificateChainEngine(&config, &engine)) {
        why = "CertCreateCertificateChainEngine: " + errorText(GetLastError());
    } else {
        char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
        char *usages[] = {serverAuth};
        CERT_CHAIN_PARA chainPara = {};
        chainPara.cbSize = sizeof chainPara;
        chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
        chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        if (!CertGetCertificateChain(engine, server, nullptr, nullptr, &chainPara, 0, nullptr, &chain)) {
            why = "CertGetCertificateChain: " + errorText(GetLastError());
        } else {
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
            ssl.cbSize = sizeof ssl;
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.pwszServerName = const_cast<wchar_t *>(serverName);
            CERT_CHAIN_POLICY_PARA policyPara = {};
            policyPara.cbSize = sizeof policyPara;
            policyPara.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status = {};
            status.cbSize = sizeof status;
            const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status)) {
                why = "CertVerifyCertificateChainPolicy: " + errorText(GetLastError());
            } else if (status.dwError != 0 || chainErrors != 0) {
                why = "policy error " + errorText(status.dwError) + ", " + trustErrors(chainErrors);
            } else {
                accepted = true;
            }
        }
    }
    if (chain) {
        CertFreeCertificateChain(chain);
    }
    if (engine) {
        CertFreeCertificateChainEngine(engine);
    }
    if (roots) {
        CertCloseStore(roots, 0);
    }
    CertFreeCertificateContext(server);
    CertFreeCertificateContext(ca);
    return accepted;
}

int certCheck(const wchar_t *listPath, const wchar_t *serverName)
{
    std::ifstream list(utf8(listPath), std::ios::binary);
    if (!list) {
        std::printf("FAILED cannot read the list %s\n", utf8(listPath).c_str());
        return 1;
    }
    int checked = 0;
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            std::printf("FAILED a line of the list is not <label> <CA> <server>: %s\n", line.c_str());
            return 1;
        }
        const std::string label = line.substr(0, first);
        std::string why;
        if (serverCertificateAccepted(line.substr(first + 1, second - first - 1), line.substr(second + 1), serverName,
                                      why)) {
            std::printf("accepted %s\n", label.c_str());
        } else {
            std::printf("refused %s: %s\n", label.c_str(), why.c_str());
        }
        ++checked;
    }
    std::printf("checked %d\n", checked);
    return 0;
}

int shortcutTarget(const wchar_t *path)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return failed("CoInitializeEx");
    }
    IShellLinkW *link = nullptr;
    IPersistFile *file = nullptr;
    wchar_t target[MAX_PATH] = {};
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void **>(&link));
    if (SUCCEEDED(result)) {
        result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
    }
    if (SUCCEEDED(result)) {
        result = file->Load(path, STGM_READ);
    }
    if (SUCCEEDED(result)) {
        result = link->GetPath(target, MAX_PATH, nullptr, 0);
    }
    if (file) {
        file->Release();
    }
    if (link) {
        link->Release();
    }
    if (result != S_OK) {
        std::printf("FAILED the shortcut's target: 0x%08lx\n", static_cast<unsigned long>(result));
        return 1;
    }
    std::printf("%s\n", utf8(target).c_str());
    return 0;
}

// The UI Automation node functions of uiautomationcore, which this tool
// chain's import libraries do not name (and its header of them does not
// compile as C++): their handles and structures as
// Windows documents them, the functions looked up by name.
DECLARE_HANDLE(HUIANODE);
struct UiaConditionHead
{
    int conditionType; // 0: the condition that every element meets
};
struct UiaCacheRequestData
{
    UiaConditionHead *viewCondition;
    int scope; // 1: the element itself
    PROPERTYID *properties;
    int propertyCount;
    PATTERNID *patterns;
    int patternCount;
    int elementMode; // 1: full elements, whose properties can be read
};

class UiaNodes
{
public:
    bool load()
    {
        library = LoadLibraryW(L"uiautomationcore.dll");
        return library && get(fromHandle, "UiaNodeFromHandle") && get(navigate, "UiaNavigate") &&
               get(nodeFromVariant, "UiaHUiaNodeFromVariant") && get(property, "UiaGetPropertyValue") &&
               get(release, "UiaNodeRelease");
    }

    // The node next to this one in the tree, or null.
    HUIANODE next(HUIANODE node, NavigateDirection direction) const
    {
        UiaConditionHead every = {0};
        UiaCacheRequestData request = {&every, 1, nullptr, 0, nullptr, 0, 1};
        SAFEARRAY *data = nullptr;
        BSTR structure = nullptr;
        HUIANODE found = nullptr;
        if (SUCCEEDED(navigate(node, direction, &every, &request, &data, &structure)) && data) {
            found = first(data);
        }
        SysFreeString(structure);
        return found;
    }

    HRESULT(WINAPI *fromHandle)(HWND, HUIANODE *) = nullptr;
    HRESULT(WINAPI *navigate)(HUIANODE, NavigateDirection, UiaConditionHead *, UiaCacheRequestData *, SAFEARRAY **,
                              BSTR *) = nullptr;
    HRESULT(WINAPI *nodeFromVariant)(VARIANT *, HUIANODE *) = nullptr;
    HRESULT(WINAPI *property)(HUIANODE, PROPERTYID, VARIANT *) = nullptr;
    BOOL(WINAPI *release)(HUIANODE) = nullptr;

private:
    // The node of a cache request's first row; the array is destroyed.
    HUIANODE first(SAFEARRAY *data) const
    {
        LONG index[2] = {0, 0};
        VARIANT value;
        VariantInit(&value);
        HUIANODE found = nullptr;
        if (SUCCEEDED(SafeArrayGetElement(data, index, &value))) {
            nodeFromVariant(&value, &found);
        }
        SafeArrayDestroy(data);
        return found;
    }

    template <typename Function> bool get(Function &function, const char *name)
    {
        function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(library, name)));
        if (!function) {
            std::printf("FAILED uiautomationcore.dll has no %s\n", name);
        }
        return function != nullptr;
    }

    HMODULE library = nullptr;
};

std::string jsonText(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A property as JSON: a text, a number, true or false, a list of numbers,
// or null where the element does not have it.
std::string propertyJson(const UiaNodes &uia, HUIANODE node, PROPERTYID id)
{
    VARIANT value;
    VariantInit(&value);
    std::string out = "null";
    if (SUCCEEDED(uia.property(node, id, &value))) {
        if (V_VT(&value) == VT_BSTR) {
            out = jsonText(utf8(V_BSTR(&value) ? V_BSTR(&value) : L""));
        } else if (V_VT(&value) == VT_I4) {
            out = std::to_string(V_I4(&value));
        } else if (V_VT(&value) == VT_BOOL) {
            out = V_BOOL(&value) ? "true" : "false";
        } else if (V_VT(&value) == (VT_ARRAY | VT_R8)) {
            double *numbers = nullptr;
            LONG upper = -1;
            SafeArrayGetUBound(V_ARRAY(&value), 1, &upper);
            if (SUCCEEDED(SafeArrayAccessData(V_ARRAY(&value), reinterpret_cast<void **>(&numbers)))) {
                out = "[";
                for (LONG i = 0; i <= upper; ++i) {
                    out += (i ? "," : "") + std::to_string(static_cast<long>(numbers[i]));
                }
                out += "]";
                SafeArrayUnaccessData(V_ARRAY(&value));
            }
        }
    }
    VariantClear(&value);
    return out;
}

// Walks the tree below a node depth first. The visitor sees each node and
// its depth and returns false to stop the walk; walk returns false then.
template <typename Visitor> bool walkTree(const UiaNodes &uia, HUIANODE node, int depth, Visitor &visit)
{
    if (!visit(node, depth)) {
        return false;
    }
    HUIANODE child = uia.next(node, NavigateDirection_FirstChild);
    while (child) {
        const bool more = walkTree(uia, child, depth + 1, visit);
        HUIANODE sibling = more ? uia.next(child, NavigateDirection_NextSibling) : nullptr;
        uia.release(child);
        if (!more) {
            return false;
        }
        child = sibling;
    }
    return true;
}

// The visible top-level windows of the process that shows the window of
// that title, that window first: the program's dialogs and notices are
// windows of their own.
std::vector<HWND> processWindows(const wchar_t *title)
{
    std::vector<HWND> windows;
    const HWND main = FindWindowW(nullptr, title);
    if (!main) {
        return windows;
    }
    windows.push_back(main);
    struct Search
    {
        DWORD process;
        std::vector<HWND> *windows;
    } search = {0, &windows};
    GetWindowThreadProcessId(main, &search.process);
    EnumWindows(
        [](HWND handle, LPARAM data) -> BOOL {
            auto *search = reinterpret_cast<Search *>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(handle, &process);
            if (process == search->process && handle != search->windows->front() && IsWindowVisible(handle)) {
                search->windows->push_back(handle);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return windows;
}

// The root nodes of those windows that serve UI Automation, or none with
// the reason printed.
std::vector<HUIANODE> uiaRoots(UiaNodes &uia, const wchar_t *title)
{
    std::vector<HUIANODE> roots;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || !uia.load()) {
        std::printf("FAILED UI Automation is not available\n");
        return roots;
    }
    const std::vector<HWND> windows = processWindows(title);
    if (windows.empty()) {
        failed("FindWindowW");
        return roots;
    }
    HRESULT first = S_OK;
    for (const HWND window : windows) {
        HUIANODE root = nullptr;
        const HRESULT result = uia.fromHandle(window, &root);
        if (SUCCEEDED(result) && root) {
            roots.push_back(root);
        } else if (window == windows.front()) {
            first = result;
        }
    }
    if (roots.empty()) {
        std::printf("FAILED UiaNodeFromHandle: 0x%08lx\n", static_cast<unsigned long>(first));
    }
    return roots;
}

void printElement(const UiaNodes &uia, HUIANODE node, int depth)
{
    std::printf("{\"depth\":%d,\"type\":%s,\"name\":%s,\"rect\":%s,\"enabled\":%s,\"offscreen\":%s,"
                "\"focused\":%s,\"toggle\":%s,\"value\":%s,\"id\":%s}\n",
                depth, propertyJson(uia, node, UIA_ControlTypePropertyId).c_str(),
                propertyJson(uia, node, UIA_NamePropertyId).c_str(),
                propertyJson(uia, node, UIA_BoundingRectanglePropertyId).c_str(),
                propertyJson(uia, node, UIA_IsEnabledPropertyId).c_str(),
                propertyJson(uia, node, UIA_IsOffscreenPropertyId).c_str(),
                propertyJson(uia, node, UIA_HasKeyboardFocusPropertyId).c_str(),
                propertyJson(uia, node, UIA_ToggleToggleStatePropertyId).c_str(),
                propertyJson(uia, node, UIA_ValueValuePropertyId).c_str(),
                propertyJson(uia, node, UIA_AutomationIdPropertyId).c_str());
    std::fflush(stdout);
}

int uiaTree(const wchar_t *title, int maxDepth)
{
    UiaNodes uia;
    const std::vector<HUIANODE> roots = uiaRoots(uia, title);
    if (roots.empty()) {
        return 1;
    }
    auto print = [&uia, maxDepth](HUIANODE node, int depth) {
        printElement(uia, node, depth);
        return depth < maxDepth;
    };
    for (const HUIANODE root : roots) {
        walkTree(uia, root, 0, print);
        uia.release(root);
    }
    return 0;
}

// The SID of the user this probe runs as, in its string form.
std::string currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    std::string text;
    wchar_t *sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid)) {
        text = utf8(sid);
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// A folder as a shared one is: the user's full control and read access for
// everyone, both inherited by what is created inside.
int shareFolder(const wchar_t *path)
{
    const std::string sddl = "D:P(A;OICI;FA;;;" + currentUserSid() + ")(A;OICI;FR;;;WD)";
    const std::wstring wide(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return failed("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    const bool made = CreateDirectoryW(path, &attributes) != FALSE;
    LocalFree(descriptor);
    return made ? 0 : failed("CreateDirectoryW");
}

// One line: "user=<SID> owner=<SID> dacl=<the access list in SDDL>", the
// list "none" when the file has none (everyone may open it).
int fileSecurity(const wchar_t *path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return failed("GetNamedSecurityInfoW");
    }
    std::string ownerText = "none";
    wchar_t *text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
        ownerText = utf8(text);
        LocalFree(text);
    }
    std::string daclText = "none";
    text = nullptr;
    if (dacl && ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr)) {
        daclText = utf8(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    std::printf("user=%s owner=%s dacl=%s\n", currentUserSid().c_str(), ownerText.c_str(), daclText.c_str());
    return 0;
}

// Loads a Qt image-format plug-in of an unpacked package (the plug-in's
// path relative to the package folder, whose Qt DLLs it needs) and checks
// that its metadata names the format: the "Keys" of an image plug-in are
// CBOR text strings, a byte 0x60 + length before the name.
int imagePlugin(const wchar_t *folder, const wchar_t *plugin, const wchar_t *format)
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
    if (!AddDllDirectory(folder)) {
        return failed("AddDllDirectory");
    }
    const std::wstring path = std::wstring(folder) + L"\\" + plugin;
    const HMODULE library = LoadLibraryExW(path.c_str(), nullptr,
                                           LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
    if (!library) {
        return failed("LoadLibraryExW");
    }
    struct MetaData
    {
        const unsigned char *data;
        size_t size;
    };
    using Query = MetaData (*)();
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(library, "qt_plugin_query_metadata_v2")));
    if (!query) {
        return failed("GetProcAddress qt_plugin_query_metadata_v2");
    }
    const MetaData meta = query();
    const std::string key = utf8(format);
    std::string encoded(1, char(0x60 + key.size()));
    encoded += key;
    const std::string bytes(reinterpret_cast<const char *>(meta.data), meta.size);
    if (key.size() >= 24 || bytes.find(encoded) == std::string::npos) {
        std::printf("FAILED %s does not name the format %s\n", utf8(plugin).c_str(), key.c_str());
        return 1;
    }
    std::printf("loaded %s: reads %s\n", utf8(plugin).c_str(), key.c_str());
    return 0;
}

// Starts the program in its folder from a new console of this probe's own,
// as cmd.exe starts a GUI program: no handles inherited, no standard
// handles given. Waits up to two minutes for it to end, then writes its
// exit code and the console's text (UTF-8, one line per row) to the file.
int consoleRun(const wchar_t *program, const wchar_t *folder, const wchar_t *outPath)
{
    FreeConsole();
    if (!AllocConsole()) {
        return failed("AllocConsole");
    }
    std::wstring commandLine = L"\"" + std::wstring(program) + L"\"";
    // Windows gives a GUI program started from a console no standard
    // handles; Wine would hand down the console's, so none are given
    // explicitly.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup,
                        &process)) {
        return failed("CreateProcessW");
    }
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
    }
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
        return failed("GetConsoleScreenBufferInfo");
    }
    std::string text = "exit=" + std::to_string(code) + "\n";
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring line(size_t(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(console, line.data(), DWORD(line.size()), COORD{0, row}, &read);
        line.resize(read);
        while (!line.empty() && line.back() == L' ') {
            line.pop_back();
        }
        text += utf8(line.c_str()) + "\n";
    }
    CloseHandle(console);
    std::ofstream out(utf8(outPath), std::ios::binary);
    out << text;
    return out ? 0 : failed("writing the console's text");
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count < 3) {
        std::printf("usage: wine_probe cred-write|cred-read|cred-list|window|cert-check|shortcut|uia|share-folder|file-security|image-plugin|console-run ...\n");
        return 64;
    }
    const std::wstring command = arguments[1];
    if (command == L"cred-write" && count == 4) {
        return credWrite(arguments[2], arguments[3]);
    }
    if (command == L"cred-read" && count == 3) {
        return credRead(arguments[2]);
    }
    if (command == L"cred-list" && count == 3) {
        return credList(arguments[2]);
    }
    if (command == L"window" && count == 3) {
        return window(arguments[2]);
    }
    if (command == L"shortcut" && count == 3) {
        return shortcutTarget(arguments[2]);
    }
    if (command == L"uia" && (count == 3 || count == 4)) {
        return uiaTree(arguments[2], count == 4 ? _wtoi(arguments[3]) : 1000);
    }
    if (command == L"share-folder" && count == 3) {
        return shareFolder(arguments[2]);
    }
    if (command == L"file-security" && count == 3) {
        return fileSecurity(arguments[2]);
    }
    if (command == L"console-run" && count == 5) {
        return consoleRun(arguments[2], arguments[3], arguments[4]);
    }
    if (command == L"image-plugin" && count == 5) {
        return imagePlugin(arguments[2], arguments[3], arguments[4]);
    }
    if (command == L"cert-check" && count == 4) {
        return certCheck(arguments[2], arguments[3]);
    }
    std::printf("unknown command or arguments\n");
    return 64;
}
