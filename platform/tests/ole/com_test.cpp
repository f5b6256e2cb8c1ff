// Thread queues, apartments, BSTR and VARIANT, text type libraries and DispInvoke, in-process
// activation.
#include "helpers/com_test_iface.h"
#include "kernel/paths.h"
#include "platform/win32/netfw.h"
#include "support/machine_root.h"
#include "core/textconv.h"
#include "ole/typelib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

TEST(ComQueue, PostedMessagesQuitAndThreadsWithoutQueue) {
    std::atomic<DWORD> tid{0};
    std::atomic<bool> has_queue{false};
    std::vector<UINT> got;
    int quit_code = 0;
    std::thread t([&] {
        MSG m;
        // This call must come before has_queue is set: a thread gets its message queue from its
        // first queue call, and PostThreadMessageA fails for a thread that has none.
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
        tid = GetCurrentThreadId();
        // Stored after tid, so once the spinning test thread sees true it reads the worker's real
        // id and not the initial 0.
        has_queue = true;
        BOOL r;
        // GetMessageA returns 0 for WM_QUIT and -1 on error, so the test is > 0 and not just
        // nonzero. WM_QUIT itself never reaches got; its wParam is still in m after the loop and
        // holds the exit code.
        while ((r = GetMessageA(&m, nullptr, 0, 0)) > 0)
            got.push_back(m.message);
        quit_code = static_cast<int>(m.wParam);
    });
    while (!has_queue)
        Sleep(1);
    EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + 2, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(tid, WM_QUIT, 5, 0));
    // got and quit_code are plain variables written by the worker, so they may be read here only
    // after the join.
    t.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(quit_code, 5);
    // A thread that never asked for a queue (here: one that ended) gets nothing.
    SetLastError(0);
    // tid still holds the id of the joined worker. The last error was set to 0 above, so the code
    // checked next must come from this call.
    EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

    // WM_QUIT comes after the messages posted before it, and a filter keeps others queued.
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE)); // the queue is made here
    EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 3, 0, 0));
    PostQuitMessage(2);
    // The filter range holds a single message number, so this finds the posted message although a
    // quit is pending too. PM_NOREMOVE leaves it queued, which is why the next GetMessageA returns
    // it again before it reports the quit.
    EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 3));
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 2u);
    // The GetMessageA that returned FALSE used up the quit request, so the queue is empty again.
    // Without that, the pending quit would show up here.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    // A null MSG pointer gives the third result, -1, which a loop testing just for nonzero would
    // take for a message.
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

TEST(ComApartment, InitializeRules) {
    // The apartment belongs to a thread, so the rules run on threads of their own and leave the
    // test runner's thread as it was.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // S_FALSE is a success that adds to the thread's count and needs its own CoUninitialize.
        // The refused RPC_E_CHANGED_MODE call adds nothing, so three calls are balanced by two
        // CoUninitialize calls.
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Fully left: the other model is taken now.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
    std::thread([] {
        // This thread never enters an apartment, and the thread before it has been joined after
        // leaving its own. Activation and security setup must therefore both report
        // CO_E_NOTINITIALIZED.
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCom, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
                  CO_E_NOTINITIALIZED);
        // The task allocator works without an apartment. The result of the realloc replaces m,
        // since the block may move and the old pointer is then invalid.
        void* m = CoTaskMemAlloc(16);
        EXPECT_NE(m, nullptr);
        m = CoTaskMemRealloc(m, 64);
        CoTaskMemFree(m);
    }).join();
}

TEST(ComBstr, LengthsAndBytes) {
    // SysStringLen counts UTF-16 units and SysStringByteLen counts bytes, so "abc" gives 3 and 6.
    // Neither counts the terminator, which is found at s[3].
    BSTR s = SysAllocString(u"abc");
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);
    // A BSTR may hold an odd number of bytes and embedded zeros. Three bytes give a length of 3 /
    // 2 = 1 whole unit, and the comparison covers 5 bytes: the three of data plus a two-byte
    // terminator.
    BSTR odd = SysAllocStringByteLen("a\0b", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    EXPECT_EQ(SysStringLen(odd), 1u);
    EXPECT_EQ(std::memcmp(odd, "a\0b\0\0", 5), 0);
    SysFreeString(odd);
    // A null source still allocates room for the 4 units asked for, so the length is 4 even though
    // the first unit is zero.
    BSTR zero = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(zero), 4u);
    EXPECT_EQ(zero[0], 0);
    // Reallocation frees the old string and stores the new pointer in zero, so one SysFreeString
    // at the end is enough.
    EXPECT_TRUE(SysReAllocString(&zero, u"xy"));
    EXPECT_EQ(SysStringLen(zero), 2u);
    SysFreeString(zero);
    // A null BSTR counts as an empty string: allocating from null gives null, its length is 0 and
    // freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(ComVariant, ChangeTypeTable) {
    // Writing through llVal fills the whole eight-byte value, so the narrower members of the union
    // read its low bytes. With VT_BOOL and VARIANT_TRUE, which is -1, boolVal reads back as -1.
    auto num = [](VARTYPE vt, long long v) {
        VARIANT x;
        VariantInit(&x);
        x.vt = vt;
        x.llVal = v;
        return x;
    };
    // A row is a source, a target type and the expected result. For a failing hr the value and
    // text are not looked at, and a non-null text takes precedence over value.
    struct Case {
        VARIANT src;
        VARTYPE to;
        HRESULT hr;
        long long value;      // for numbers
        const char16_t* text; // for BSTR results
        USHORT flags;
    };
    VARIANT text_ok;
    VariantInit(&text_ok);
    text_ok.vt = VT_BSTR;
    text_ok.bstrVal = SysAllocString(u" 300 ");
    // The struct copy shares text_ok's string until the next line replaces the pointer. After that
    // each variant owns a string of its own, and both are cleared at the end of the test.
    VARIANT text_bad = text_ok;
    text_bad.bstrVal = SysAllocString(u"12x");
    VARIANT empty;
    VariantInit(&empty);
    // The rows probe the edges of the ranges: 255 fits a VT_UI1 and 256 does not, -1 has no
    // unsigned form, and 0x80000000 is one more than the largest LONG. A true VT_BOOL becomes
    // "-1", or "True" when VARIANT_ALPHABOOL is passed. Rows made from text_ok copy its pointer
    // and not its string, so the loop must not clear src.
    Case cases[] = {
        {num(VT_I4, 255), VT_UI1, S_OK, 255, nullptr, 0},
        {num(VT_I4, 256), VT_UI1, DISP_E_OVERFLOW, 0, nullptr, 0},
        {num(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, 0, nullptr, 0},
        {num(VT_UI4, 0x80000000ll), VT_I4, DISP_E_OVERFLOW, 0, nullptr, 0},
        {num(VT_UI1, 7), VT_BOOL, S_OK, VARIANT_TRUE, nullptr, 0},
        {num(VT_I4, -12), VT_BSTR, S_OK, 0, u"-12", 0},
        {num(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, 0, u"-1", 0},
        {num(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, 0, u"True", VARIANT_ALPHABOOL},
        {text_ok, VT_UI4, S_OK, 300, nullptr, 0},
        {text_ok, VT_UI1, DISP_E_OVERFLOW, 0, nullptr, 0},
        {text_bad, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr, 0},
        {empty, VT_I4, S_OK, 0, nullptr, 0},
        {empty, VT_BSTR, S_OK, 0, u"", 0},
        {num(VT_I4, 1), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, nullptr, 0},
        {num(VT_I4, 1), static_cast<VARTYPE>(VT_I8), DISP_E_BADVARTYPE, 0, nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src.vt << " -> " << c.to);
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(VariantChangeType(&out, &c.src, c.flags, c.to), c.hr);
        // A failed conversion leaves no result to check, so the row ends here, before any member
        // of out is read.
        if (FAILED(c.hr))
            continue;
        EXPECT_EQ(out.vt, c.to);
        if (c.text) {
            EXPECT_EQ(
                std::u16string(reinterpret_cast<char16_t*>(out.bstrVal), SysStringLen(out.bstrVal)),
                std::u16string(c.text));
        } else if (c.to == VT_UI1) {
            EXPECT_EQ(out.bVal, c.value);
        } else if (c.to == VT_BOOL) {
            // VARIANT_TRUE is -1, so converting the byte 7 to VT_BOOL must give -1 and not keep
            // the 7.
            EXPECT_EQ(out.boolVal, c.value);
        } else {
            // VT_UI4 results are read through lVal as well. The two share the same four bytes, and
            // the values expected here, such as 300, are the same in both.
            EXPECT_EQ(out.lVal, static_cast<LONG>(c.value));
        }
        // This frees the string when the row produced a VT_BSTR, and it has to come after the
        // comparisons that read it.
        VariantClear(&out);
    }
    // Copies own their BSTR.
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text_ok), S_OK);
    // Different pointers show a deep copy, so clearing copy does not free the string that text_ok
    // still owns.
    EXPECT_NE(copy.bstrVal, text_ok.bstrVal);
    VariantClear(&copy);
    VariantClear(&text_ok);
    VariantClear(&text_bad);
    EXPECT_EQ(copy.vt, VT_EMPTY);
}

TEST(ComSafeArray, OneDimension) {
    // The arguments are the lower bound and the element count, so the valid indexes are 1 to 3.
    // Index 3 is therefore the third element, found at data[2] below, and index 4 is out of range.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 1, 3);
    ASSERT_NE(sa, nullptr);
    LONG lo = 0, hi = 0, v = 9, idx = 3;
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayPutElement(sa, &idx, &v), S_OK);
    idx = 4;
    EXPECT_EQ(SafeArrayPutElement(sa, &idx, &v), DISP_E_BADINDEX);
    void* data = nullptr;
    // Access gives a direct pointer to the elements and locks the array. While it is locked
    // SafeArrayDestroy must refuse, so SafeArrayUnaccessData has to come first and data must not
    // be used after it.
    EXPECT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(static_cast<LONG*>(data)[2], 9);
    EXPECT_NE(SafeArrayDestroy(sa), S_OK); // locked
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(ComTypeLib, ParsesTheTestLibrary) {
    winlayer::TypeLibrary lib;
    std::string err;
    ASSERT_TRUE(winlayer::parse_type_library(kTestComIdl, lib, err)) << err;
    EXPECT_EQ(lib.libid, LIBID_TestCom);
    const winlayer::TypeDescr* t = lib.find(IID_ITestCom);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->dual);
    ASSERT_EQ(t->methods.size(), 14u);
    // The slots start at 7 because IUnknown takes three vtable entries and IDispatch four. The ids
    // start at 1, so methods[4] has id 5 and slot 11. The Invoke calls further down rely on these
    // ids.
    for (size_t i = 0; i < t->methods.size(); ++i) {
        EXPECT_EQ(t->methods[i].slot, static_cast<int>(7 + i));
        EXPECT_EQ(t->methods[i].id, static_cast<DISPID>(1 + i));
    }
    const auto& m = t->methods[4]; // LanzarTareaComoLocalSystem
    ASSERT_EQ(m.params.size(), 4u);
    EXPECT_EQ(m.params[0].type, winlayer::ParamType::Bstr);
    EXPECT_EQ(m.params[2].type, winlayer::ParamType::UI4);
    // A parameter marked as the return value is described by the type it points to, so BYTE* is
    // listed as UI1 with the out flag set.
    EXPECT_TRUE(m.params[3].out && m.params[3].retval);
    EXPECT_EQ(m.params[3].type, winlayer::ParamType::UI1);
    EXPECT_EQ(t->methods[8].params[0].type, winlayer::ParamType::Lpstr);
    // by_value marks a VARIANT passed whole. The ULONG after it is also passed by value but does
    // not carry the flag.
    EXPECT_TRUE(t->methods[13].params[0].by_value);
    EXPECT_FALSE(t->methods[13].params[1].by_value);
    const winlayer::TypeDescr* ev = lib.find(DIID_ITestComEvents);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->kind, TKIND_DISPATCH);
    // A dispinterface is reached through Invoke alone and has no vtable entries of its own, which
    // the parser records as slot -1.
    EXPECT_EQ(ev->methods.at(0).slot, -1);

    // The last two entries are well formed but refer to names that are not declared: a base
    // interface in one and a parameter type in the other. The parser must reject those as well as
    // plain syntax errors.
    const char* bad[] = {
        "library X {",               // unterminated
        "[uuid(zz)] library X { };", // bad uuid
        "[uuid(6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7)] library X { interface I : IUnknown "
        "{ HRESULT F([out] ULONG a); }; };", // out without pointer
        "[uuid(6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7)] library X { interface I : IMissing { }; };",
        "[uuid(6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7)] library X { interface I : IUnknown "
        "{ HRESULT F([in] Unknown* a); }; };",
    };
    for (const char* text : bad) {
        winlayer::TypeLibrary l;
        EXPECT_FALSE(winlayer::parse_type_library(text, l, err)) << text;
    }
}

// An object implementing the test interface's first members in process, for DispInvoke.
class LocalObject : public ITestCom {
public:
    // Borrowed: the test sets it, keeps its own reference and releases it after the last call. It
    // must be set before GetIDsOfNames or Invoke is used, since both pass it on.
    ITypeInfo* info = nullptr;
    ULONG estado = 0;
    std::string last;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestCom) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The object lives on the test's stack and must never delete itself, so the counts are fixed,
    // nonzero numbers. That is also why QueryInterface can hand out this without calling AddRef.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* n, UINT c, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(info, n, c, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e,
                        UINT* a) override {
        // DispInvoke uses the type information to turn the id into a vtable slot and calls this
        // object through it. The order of the members in ITestCom must therefore match the order
        // in the library text, or the wrong method would run.
        return DispInvoke(this, info, id, f, p, r, e, a);
    }
    STDMETHODIMP CambiarEstado(ULONG e) override {
        estado = e;
        // The value 99 gives the test a member that fails on demand. The state is stored before
        // the check, so it changes even when the call reports failure.
        return e == 99 ? E_ACCESSDENIED : S_OK;
    }
    STDMETHODIMP RecargarConfiguracion(ULONG) override { return S_OK; }
    // Reads back what CambiarEstado stored, so two calls to Invoke can show that an input arrived
    // and an output came back. The second result is a fixed 1.
    STDMETHODIMP CogerEstado(ULONG* e, ULONG* pid) override {
        *e = estado;
        *pid = 1;
        return S_OK;
    }
    STDMETHODIMP CogerEstadoProteccion(BYTE*, BYTE*, BYTE*, ULONG*) override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR a, BSTR, ULONG n, BYTE* ok) override {
        *ok = static_cast<BYTE>(SysStringLen(a) + n);
        return S_OK;
    }
    STDMETHODIMP LanzarReparacionExchange(BYTE*) override { return S_OK; }
    STDMETHODIMP RecargarModulosInstalados(ULONG, BYTE) override { return S_OK; }
    STDMETHODIMP CogerEstadoAntiSpam(BYTE*, BYTE*) override { return S_OK; }
    STDMETHODIMP EnviarDatosSesion(LPSTR text, BYTE, ULONG) override {
        // Copies the characters, so the test can still read them after Invoke has returned.
        last = text;
        return S_OK;
    }
    STDMETHODIMP RecargarIdioma() override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR, BSTR, ULONG, ULONG, BYTE*) override {
        return S_OK;
    }
    STDMETHODIMP Eco(BSTR, BSTR*) override { return S_OK; }
    STDMETHODIMP QuienLlama(BSTR*) override { return S_OK; }
    STDMETHODIMP Describir(VARIANT v, ULONG n, VARIANT w, BSTR* text) override {
        return describe_call(v, n, w, text);
    }
};

class ComTypeLibFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The Windows path is mapped to the place in the temporary root where it really lives,
        // because the standard file functions need a host path. The tests then load the same files
        // by their C: names.
        std::string idl = root_.host("C:\\Lib\\test.idl");
        std::filesystem::create_directories(std::filesystem::path(idl).parent_path());
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // the file closed before a test loads it.
        std::ofstream(idl) << kTestComIdl;
        std::ofstream(root_.host("C:\\Lib\\bad.idl")) << "library {";
    }
    testsupport::TempRoot root_;
};

TEST_F(ComTypeLibFile, LoadRegisterInvoke) {
    ITypeLib* lib = nullptr;
    // Three ways to find no library come first: a file that does not parse, a file that does not
    // exist, and an id that is not registered yet. The last one has to run before REGKIND_REGISTER
    // is used below.
    EXPECT_EQ(LoadTypeLibEx(u"C:\\Lib\\bad.idl", REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLibEx(u"C:\\Lib\\none.idl", REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadRegTypeLib(LIBID_TestCom, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(LoadTypeLibEx(u"C:\\Lib\\test.idl", REGKIND_REGISTER, &lib), S_OK);
    // Reads the default value of a key, or gives "(none)" when the key cannot be opened. The
    // buffer is zeroed and offered one byte short, so the text stays terminated even if the stored
    // data has no terminator.
    auto value = [](const char* path) {
        HKEY k;
        char buf[256] = {};
        DWORD size = sizeof buf - 1;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return std::string("(none)");
        RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        return std::string(buf);
    };
    // Interfaces described by a type library are registered with the proxy of Automation's own
    // marshaler, which works from the library, so the class id here is that of the system and not
    // of the test.
    EXPECT_EQ(value("Interface\\{B08794DF-DDC7-48EC-A401-D40E717C4A92}\\ProxyStubClsid32"),
              "{00020424-0000-0000-C000-000000000046}");
    // The path under the library id is version, language and platform. The LoadRegTypeLib call
    // below asks for the same entry with 1, 0 and language 0.
    EXPECT_EQ(value("TypeLib\\{6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7}\\1.0\\0\\win32"),
              "C:\\Lib\\test.idl");
    ITypeLib* again = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_TestCom, 1, 0, 0, &again), S_OK);
    again->Release();

    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ITestCom, &info), S_OK);
    LocalObject obj;
    obj.info = info;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"LanzarTareaComoLocalSystem"),
                        const_cast<LPOLESTR>(u"n")};
    DISPID ids[2] = {};
    // The first name is the method and the names after it are its parameters. The method gives its
    // id, 5, and n gives its position counted from zero, 2.
    EXPECT_EQ(obj.GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 2);
    LPOLESTR nope = const_cast<LPOLESTR>(u"Nada");
    EXPECT_EQ(obj.GetIDsOfNames(IID_NULL, &nope, 1, 0, ids), DISP_E_UNKNOWNNAME);

    // Arguments come in reverse order and are converted to the declared types.
    VARIANT args[3];
    for (auto& v : args)
        VariantInit(&v);
    // args[2] is the first parameter and args[0] the last. The empty variant is accepted for the
    // second string and the text "3" becomes the number 3, so the method returns 4 + 3 = 7. The
    // return value goes to res and is not counted among the three arguments.
    args[2].vt = VT_BSTR, args[2].bstrVal = SysAllocString(u"abcd");
    args[1].vt = VT_EMPTY;
    args[0].vt = VT_BSTR, args[0].bstrVal = SysAllocString(u"3");
    DISPPARAMS dp{args, nullptr, 3, 0};
    VARIANT res;
    VariantInit(&res);
    EXPECT_EQ(obj.Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, &res, nullptr, nullptr), S_OK);
    EXPECT_EQ(res.vt, VT_UI1);
    EXPECT_EQ(res.bVal, 7);
    VariantClear(&args[2]);
    VariantClear(&args[0]);

    // [out] members take VT_BYREF arguments.
    ULONG e = 0, pid = 0;
    VARIANT outs[2];
    // Reverse order holds for outputs too: outs[1] receives the first result, e, and outs[0] the
    // second, pid. The variants just point at the locals, so there is nothing to clear.
    outs[1].vt = VT_BYREF | VT_UI4, outs[1].byref = &e;
    outs[0].vt = VT_BYREF | VT_UI4, outs[0].byref = &pid;
    VARIANT one;
    one.vt = VT_I4, one.lVal = 6;
    DISPPARAMS p1{&one, nullptr, 1, 0};
    EXPECT_EQ(obj.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p1, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS p2{outs, nullptr, 2, 0};
    EXPECT_EQ(obj.Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p2, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(e, 6u);
    EXPECT_EQ(pid, 1u);

    // Errors: a failing member, wrong counts, types, names, members.
    EXCEPINFO ex{};
    // p1 points at this variant, so changing it changes the next call made with p1.
    one.lVal = 99;
    // A failing HRESULT from the member itself is reported as DISP_E_EXCEPTION, and the member's
    // own code is handed over in scode. The errors checked after this one are found without the
    // member reporting a failure.
    EXPECT_EQ(obj.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p1, nullptr, &ex, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    EXPECT_EQ(obj.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p2, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    UINT argErr = 9;
    // A by-reference argument must have the exact type, since the method writes a ULONG through
    // the pointer and a one-byte target cannot be converted to that. The error index counts in the
    // reversed array, so 0 means the last parameter; starting argErr at 9 shows that it was
    // written.
    outs[0].vt = VT_BYREF | VT_UI1;
    EXPECT_EQ(obj.Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p2, nullptr, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(obj.Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &p1, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    DISPID named = 0;
    // The last two fields are the total and the named argument counts. One named argument is
    // enough for the call to be refused, even though the total is right for this member.
    DISPPARAMS pn{&one, &named, 1, 1};
    EXPECT_EQ(obj.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &pn, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
    // LPSTR from a BSTR argument.
    VARIANT three[3];
    for (auto& v : three)
        VariantInit(&v);
    // The declared type of the first parameter is LPSTR, so the wide string has to be turned into
    // narrow text for the call. The caller still owns the BSTR and clears it afterwards.
    three[2].vt = VT_BSTR, three[2].bstrVal = SysAllocString(u"texto");
    three[1].vt = VT_UI1, three[1].bVal = 1;
    three[0].vt = VT_I4, three[0].lVal = 5;
    DISPPARAMS p3{three, nullptr, 3, 0};
    EXPECT_EQ(obj.Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &p3, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(obj.last, "texto");
    VariantClear(&three[2]);

    // VARIANTs by value, around an integer argument.
    VARIANT four[3];
    // Here v is the integer 5, n is 7 and w is the string "ab", which gives "i4:5|7|s:ab". The
    // number between the two variants, and the variant after it, come out right only if the first
    // variant was passed at its full size.
    four[2].vt = VT_I4, four[2].lVal = 5;
    four[1].vt = VT_UI4, four[1].ulVal = 7;
    four[0].vt = VT_BSTR, four[0].bstrVal = SysAllocString(u"ab");
    DISPPARAMS p4{four, nullptr, 3, 0};
    EXPECT_EQ(obj.Invoke(14, IID_NULL, 0, DISPATCH_METHOD, &p4, &res, nullptr, nullptr), S_OK);
    ASSERT_EQ(res.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(res.bstrVal, SysStringLen(res.bstrVal)), u"i4:5|7|s:ab");
    VariantClear(&res);
    VariantClear(&four[0]);
    // Released after the last Invoke, because obj uses this pointer without holding a reference.
    info->Release();

    // Unregistering removes what registering wrote.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_TestCom, 1, 0, 0, SYS_WIN32), S_OK);
    HKEY k;
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "TypeLib\\{6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7}", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Interface\\{B08794DF-DDC7-48EC-A401-D40E717C4A92}",
                            0, KEY_READ, &k),
              ERROR_SUCCESS);
    lib->Release();
}

} // namespace

namespace {

TEST(ComInproc, LoadCreateAndUnload) {
    testsupport::TempRoot root;
    // The same id as in the registry path below. In the text form the first two bytes of the last
    // field, 87 and 96, make up the fourth group.
    const CLSID cls = {
        0x5F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    std::string dll = winlayer::windows_path(testsupport::tests_bin_dir() + "/testlibs/comobj.dll");
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT,
                              "CLSID\\{5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\InprocServer32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes the terminating zero, hence the + 1.
    RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                   static_cast<DWORD>(dll.size() + 1));
    RegCloseKey(k);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IUnknown* obj = nullptr;
    ASSERT_EQ(CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              S_OK);
    EXPECT_NE(GetModuleHandleA("comobj.dll"), nullptr);
    void* p = nullptr;
    // A non-null outer object asks for aggregation, which this class refuses. The next check uses
    // a class that exists but an interface it lacks, so the two failures can be told apart.
    EXPECT_EQ(CoCreateInstance(cls, obj, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);
    const IID wrong = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, wrong, &p), E_NOINTERFACE);
    // Still in use: kept.
    CoFreeUnusedLibraries();
    EXPECT_NE(GetModuleHandleA("comobj.dll"), nullptr);
    // The live object is what kept the module loaded through the first CoFreeUnusedLibraries.
    // After this release the same call must unload it, and obj must not be touched again because
    // its code goes with the module.
    obj->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("comobj.dll"), nullptr);
    const CLSID none = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

} // namespace

namespace {

// Every key and value under a key, one line each, for before/after comparisons.
void dump(HKEY root, const std::string& path, std::string& out) {
    HKEY k;
    // A key that does not open adds nothing to the text, so a missing key and a present but empty
    // one give different dumps.
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return;
    out += path + "\n";
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both lengths are overwritten by the call with what was stored, so they are set to the
        // full buffer sizes again on each pass.
        DWORD nl = sizeof name, type = 0, dl = 512;
        BYTE data[512];
        if (RegEnumValueA(k, i, name, &nl, nullptr, &type, data, &dl) != ERROR_SUCCESS)
            break;
        out +=
            "  " + std::string(name) + "=" + std::string(reinterpret_cast<char*>(data), dl) + "\n";
    }
    // The names are collected first and the key is closed before the recursion, so a deep tree
    // does not hold one open handle per level.
    std::vector<std::string> subs;
    for (DWORD i = 0;; ++i) {
        char name[256];
        if (RegEnumKeyA(k, i, name, sizeof name) != ERROR_SUCCESS)
            break;
        subs.push_back(name);
    }
    RegCloseKey(k);
    for (auto& s : subs)
        dump(root, path + "\\" + s, out);
}

TEST(ComRegistrar, ScriptRoundTripLeavesTheRegistryAsItWas) {
    testsupport::TempRoot root;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HKEY k;
    // An unrelated class is put there first. It makes the dump nonempty and shows that removing
    // the script's class leaves its neighbours under CLSID alone.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    std::string before;
    dump(HKEY_CLASSES_ROOT, "CLSID", before);
    IRegistrar* reg = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                               reinterpret_cast<void**>(&reg)),
              S_OK);
    // Replacements have to be added before the script runs, as the %NAME% marks are filled in
    // while it is read.
    EXPECT_EQ(reg->AddReplacement(u"MODULE", u"C:\\Prog\\x.dll"), S_OK);
    EXPECT_EQ(reg->AddReplacement(u"APPID", u"{AAAAAAAA-0000-0000-0000-000000000001}"), S_OK);
    // NoRemove keeps a key when the script is unregistered, and ForceRemove clears a key before
    // creating it again. A plain "= s" sets the default value of a key, val sets a named one, and
    // a doubled quote stands for one quote. Delete names a key that is not there, which must not
    // count as an error.
    const char16_t* script = uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} = s 'Test ''object'''
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            val Flags = d '0x10'
            Delete Stale
        }
    }
})";
    ASSERT_EQ(reg->StringRegister(script), S_OK);
    char buf[256] = {};
    DWORD size = sizeof buf - 1;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            "CLSID\\{5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\InprocServer32", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    EXPECT_STREQ(buf, "C:\\Prog\\x.dll");
    // The previous read replaced size with the length it returned, so it has to be reset or the
    // next value might not fit.
    size = sizeof buf - 1;
    RegQueryValueExA(k, "ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    EXPECT_STREQ(buf, "Apartment");
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD flags = 0, type = 0;
    size = sizeof flags;
    RegQueryValueExA(k, "Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(flags, 0x10u);
    size = sizeof buf - 1;
    RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    EXPECT_STREQ(buf, "Test 'object'");
    RegCloseKey(k);

    // The same script drives the removal. The class key goes with everything below it, while CLSID
    // is marked NoRemove and stays, so the dump must equal the first one.
    ASSERT_EQ(reg->StringUnregister(script), S_OK);
    std::string after;
    dump(HKEY_CLASSES_ROOT, "CLSID", after);
    EXPECT_EQ(after, before);

    // Scripts that do not parse write nothing.
    const char16_t* bad[] = {u"HKCR { NoRemove CLSID { x = q 'y' } }", u"HKXX { }",
                             u"HKCR { a = s '%UNKNOWN%' }", u"HKCR { a = s 'open"};
    for (auto* b : bad)
        EXPECT_EQ(reg->StringRegister(b), DISP_E_EXCEPTION);
    // dump appends to its output, so the old text must be cleared or the comparison would see both
    // dumps.
    after.clear();
    dump(HKEY_CLASSES_ROOT, "CLSID", after);
    EXPECT_EQ(after, before);
    reg->Release();
    CoUninitialize();
}

} // namespace

namespace {

std::string classes_default(const char* path) {
    HKEY k;
    char buf[512] = {};
    DWORD size = sizeof buf - 1;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "(none)";
    // The result of the query is not needed: if the key has no default value, the zeroed buffer
    // gives an empty string, which differs from "(none)" for a missing key.
    RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return buf;
}

// A module's TYPELIB 1 is its type library; its REGISTRY resources are registrar scripts.
TEST(ComModuleResources, TypeLibraryAndScriptsFromAModule) {
    testsupport::TempRoot root;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const GUID libid = {
        0x3C2B1A09, 0x8F7E, 0x4D6C, {0xB5, 0xA4, 0x93, 0x82, 0x71, 0x60, 0x5F, 0x4E}};
    const IID iid = {0x4D3C2B1A, 0x9F8E, 0x4D7C, {0xB6, 0xA5, 0x04, 0x93, 0x82, 0x71, 0x6A, 0x5F}};
    const std::string dll =
        winlayer::windows_path(testsupport::tests_bin_dir() + "/testlibs/WlComTlb.dll");
    // The wide strings are kept in named variables because the table of failures below stores
    // their c_str() pointers.
    const std::u16string wdll = winlayer::utf8_to_utf16(dll);
    const std::u16string nolib = winlayer::utf8_to_utf16(
        winlayer::windows_path(testsupport::tests_bin_dir() + "/testlibs/comobj.dll"));

    ITypeLib* lib = nullptr;
    // This DLL exists but has no type library, so the load must fail in the same way as for a file
    // that cannot be read as one.
    EXPECT_EQ(LoadTypeLibEx(nolib.c_str(), REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    ASSERT_EQ(LoadTypeLibEx(wdll.c_str(), REGKIND_REGISTER, &lib), S_OK);
    EXPECT_EQ(classes_default("TypeLib\\{3C2B1A09-8F7E-4D6C-B5A4-938271605F4E}\\1.0\\0\\win32"),
              dll);
    EXPECT_EQ(
        classes_default("Interface\\{4D3C2B1A-9F8E-4D7C-B6A5-049382716A5F}\\ProxyStubClsid32"),
        "{00020424-0000-0000-C000-000000000046}");
    ITypeLib* again = nullptr;
    // This goes through the registry entry just written and back to the module, so it shows that
    // the registered path leads to a usable library.
    ASSERT_EQ(LoadRegTypeLib(libid, 1, 0, 0, &again), S_OK);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(again->GetTypeInfoOfGuid(iid, &info), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(u"Suma");
    DISPID id = 0;
    EXPECT_EQ(info->GetIDsOfNames(&name, 1, &id), S_OK);
    EXPECT_EQ(id, 1);
    info->Release();
    again->Release();
    EXPECT_EQ(UnRegisterTypeLib(libid, 1, 0, 0, SYS_WIN32), S_OK);
    EXPECT_EQ(classes_default("TypeLib\\{3C2B1A09-8F7E-4D6C-B5A4-938271605F4E}"), "(none)");
    lib->Release();

    HKEY clsid;
    // CLSID is created before the first dump. Otherwise a CLSID key left behind by unregistering
    // would count as a difference although the class itself was removed.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &clsid, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(clsid);
    std::string before, after;
    dump(HKEY_CLASSES_ROOT, "CLSID", before);
    IRegistrar* reg = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                               reinterpret_cast<void**>(&reg)),
              S_OK);
    // The path differs from that of the module holding the script, so reading it back shows that
    // the replacement was used and not the module's own name.
    EXPECT_EQ(reg->AddReplacement(u"MODULE", u"C:\\Prog\\restlb.dll"), S_OK);
    const char* inproc = "CLSID\\{5E4D3C2B-AF9E-4E8D-C7B6-15A493827B60}\\InprocServer32";
    ASSERT_EQ(reg->ResourceRegister(wdll.c_str(), 101, u"REGISTRY"), S_OK);
    EXPECT_EQ(classes_default(inproc), "C:\\Prog\\restlb.dll");
    EXPECT_EQ(reg->ResourceUnregister(wdll.c_str(), 101, u"REGISTRY"), S_OK);
    dump(HKEY_CLASSES_ROOT, "CLSID", after);
    EXPECT_EQ(after, before);
    // The Sz form takes the resource name as text, where "#101" means the number 101. The
    // lower-case type checks that resource type names are matched without regard to case.
    ASSERT_EQ(reg->ResourceRegisterSz(wdll.c_str(), u"#101", u"registry"), S_OK);
    EXPECT_EQ(classes_default(inproc), "C:\\Prog\\restlb.dll");
    EXPECT_EQ(reg->ResourceUnregisterSz(wdll.c_str(), u"#101", u"REGISTRY"), S_OK);
    after.clear();
    dump(HKEY_CLASSES_ROOT, "CLSID", after);
    EXPECT_EQ(after, before);

    // The rows fail one step earlier each time: the type exists but not the id, then the type is
    // missing, then the module has no resources, and last the module itself cannot be found. Each
    // has its own Win32 error, wrapped as an HRESULT.
    struct Bad {
        const char16_t* file;
        UINT id;
        const char16_t* type;
        HRESULT hr;
    } bad[] = {
        {wdll.c_str(), 102, u"REGISTRY", HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)},
        {wdll.c_str(), 101, u"NOPE", HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND)},
        {nolib.c_str(), 101, u"REGISTRY", HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND)},
        {u"C:\\Nada\\missing.dll", 101, u"REGISTRY", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(reg->ResourceRegister(b.file, b.id, b.type), b.hr) << b.id;
    reg->Release();
    CoUninitialize();
}

} // namespace

namespace {

DWORD enable_value(const char* profile) {
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
                                   "FirewallPolicy\\") +
                       profile;
    HKEY k;
    // 77 is neither 0 nor 1, so it marks a value that is not there. It is also the starting
    // content of v, which a failed query leaves unchanged.
    DWORD v = 77, size = sizeof v;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 77;
    RegQueryValueExA(k, "EnableFirewall", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
}

// Both firewall classes work on the same per-profile values; a missing value reads as on.
TEST(ComFirewall, ManagerAndPolicy2ShareEachProfilesValue) {
    testsupport::TempRoot root;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    INetFwMgr* mgr = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                               reinterpret_cast<void**>(&mgr)),
              S_OK);
    INetFwPolicy* policy = nullptr;
    ASSERT_EQ(mgr->get_LocalPolicy(&policy), S_OK);
    INetFwProfile* current = nullptr;
    ASSERT_EQ(policy->get_CurrentProfile(&current), S_OK);
    // Starts at a value that is no real profile, so the check below shows that the call filled it
    // in.
    NET_FW_PROFILE_TYPE type = NET_FW_PROFILE_TYPE_MAX;
    EXPECT_EQ(current->get_Type(&type), S_OK);
    EXPECT_EQ(type, NET_FW_PROFILE_STANDARD);
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(current->get_FirewallEnabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    // Nothing has been stored in the fresh root yet, so the read above gave the default. This
    // write creates the value, which enable_value then reads straight from the registry as 0.
    EXPECT_EQ(current->put_FirewallEnabled(VARIANT_FALSE), S_OK);
    EXPECT_EQ(enable_value("StandardProfile"), 0u);
    EXPECT_EQ(current->get_FirewallEnabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);
    INetFwProfile* other = nullptr;
    // NET_FW_PROFILE_CURRENT stands for whichever profile is active and is not a profile with a
    // value of its own, so it is refused here.
    EXPECT_EQ(policy->GetProfileByType(NET_FW_PROFILE_CURRENT, &other), E_INVALIDARG);
    ASSERT_EQ(policy->GetProfileByType(NET_FW_PROFILE_DOMAIN, &other), S_OK);
    EXPECT_EQ(other->get_FirewallEnabled(&on), S_OK);
    // Turning the standard profile off must not touch the domain profile, which still has no value
    // and reads as on.
    EXPECT_EQ(on, VARIANT_TRUE);
    other->Release();
    current->Release();
    policy->Release();
    mgr->Release();

    INetFwPolicy2* p2 = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                               reinterpret_cast<void**>(&p2)),
              S_OK);
    void* none = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, p2, CLSCTX_INPROC_SERVER, IID_IUnknown, &none),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(
        CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &none),
        E_NOINTERFACE);
    long types = 0;
    EXPECT_EQ(p2->get_CurrentProfileTypes(&types), S_OK);
    // The older interface calls this profile standard and the newer one private. Both names lead
    // to the same StandardProfile key, which is why the value switched off through mgr is seen
    // here.
    EXPECT_EQ(types, NET_FW_PROFILE2_PRIVATE);
    EXPECT_EQ(p2->get_FirewallEnabled(NET_FW_PROFILE2_PRIVATE, &on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE); // the value the manager's profile wrote
    // The types are bit flags with domain 1, private 2 and public 4, but these calls accept a
    // single profile. Both the mask for all profiles and 3, which is domain plus private, are
    // refused.
    EXPECT_EQ(p2->get_FirewallEnabled(NET_FW_PROFILE2_ALL, &on), E_INVALIDARG);
    EXPECT_EQ(p2->put_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(3), VARIANT_TRUE),
              E_INVALIDARG);
    struct Case {
        NET_FW_PROFILE_TYPE2 type;
        const char* key;
    } cases[] = {{NET_FW_PROFILE2_PUBLIC, "PublicProfile"},
                 {NET_FW_PROFILE2_PRIVATE, "StandardProfile"},
                 {NET_FW_PROFILE2_DOMAIN, "DomainProfile"}};
    for (const Case& c : cases) {
        EXPECT_EQ(p2->put_FirewallEnabled(c.type, VARIANT_FALSE), S_OK) << c.key;
        EXPECT_EQ(enable_value(c.key), 0u) << c.key;
        EXPECT_EQ(p2->get_FirewallEnabled(c.type, &on), S_OK);
        EXPECT_EQ(on, VARIANT_FALSE) << c.key;
        // VARIANT_TRUE is -1, but the registry holds a plain 1. Writing off and then on shows both
        // values being stored, whatever state the profile was in before.
        EXPECT_EQ(p2->put_FirewallEnabled(c.type, VARIANT_TRUE), S_OK) << c.key;
        EXPECT_EQ(enable_value(c.key), 1u) << c.key;
    }
    p2->Release();
    CoUninitialize();
}

} // namespace
