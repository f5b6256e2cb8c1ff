// Windows and queues inside one process: classes, timers, WM_QUIT from another thread,
// queue limits, sends between threads, MsgWaitForMultipleObjects, the desktop-less boxes.
#include "svcsupport.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_seen{0};

// Answering WM_USER + 7 with wParam plus one lets a test prove both that a send reached this
// procedure and that its result travelled back: 41 sent gives 42. DefWindowProcA handles the rest.
LRESULT CALLBACK counting_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_USER + 7)
        return static_cast<LRESULT>(w + 1);
    if (msg >= WM_USER)
        ++g_seen;
    return DefWindowProcA(h, msg, w, l);
}

std::atomic<int> g_timer_calls{0};
// Runs only from DispatchMessageA, when the WM_TIMER it is handed carries this procedure in its
// lParam.
void CALLBACK on_timer(HWND, UINT, UINT_PTR, DWORD) {
    ++g_timer_calls;
}

// Gives each test its own window, created on the test's thread. That thread therefore owns the
// window and has to pump its messages. The root member is built before SetUp runs, so it exists by
// the time the window is made.
class WinUnit : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_NOCLOSE | CS_DBLCLKS;
        wc.lpfnWndProc = counting_proc;
        wc.lpszClassName = "WinUnitClass";
        // The result goes unchecked because a repeated registration fails while the class is still
        // usable. If the class were really missing, the window assertion below would catch it.
        RegisterClassExA(&wc); // once per process; later fixtures reuse it
        hwnd = CreateWindowExA(0, "WinUnitClass", "Unit", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr) << GetLastError();
    }
    void TearDown() override {
        // A test may have destroyed the window already, as ClassesAndWindowErrors does.
        if (IsWindow(hwnd))
            DestroyWindow(hwnd);
        MSG m;
        // The queue belongs to the thread and outlives the fixture, so messages left here would
        // turn up in the next test.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    testsupport::TempRoot root;
    HWND hwnd = nullptr;
};

TEST_F(WinUnit, ClassesAndWindowErrors) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = counting_proc;
    // Differs from the fixture's class name only in case, and must still count as the same class.
    wc.lpszClassName = "winunitCLASS";
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // One character over the 256 allowed for a class name.
    std::string long_name(257, 'c');
    wc.lpszClassName = long_name.c_str();
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CreateWindowExA(0, "NoClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x12345), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendMessageA(hwnd, WM_USER + 7, 41, 0), 42); // the own thread: a direct call
    MSG m;
    // An error gives -1, which is nonzero; that is why message loops must test for a result above
    // 0.
    EXPECT_EQ(GetMessageA(&m, reinterpret_cast<HWND>(0x12345), 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // Only the owning thread destroys.
    BOOL other = TRUE;
    DWORD error = 0;
    // The last error is kept per thread, so it has to be fetched inside the thread that made the
    // failing call.
    std::thread([&] {
        other = DestroyWindow(hwnd);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(other);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WinUnit, QuitFromAnotherThreadComesAfterThePostedMessages) {
    DWORD tid = 0;
    std::atomic<bool> ready{false};
    int got = 0, result = -1;
    std::thread loop([&] {
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
        tid = GetCurrentThreadId();
        // Set only after the queue exists and tid is filled in, because the main thread posts to
        // tid as soon as it sees this flag.
        ready = true;
        BOOL r;
        // Ends on WM_QUIT (0) as well as on an error (-1), and result keeps which of the two it
        // was. WM_QUIT itself is not counted, so three posts give 3.
        while ((r = GetMessageA(&m, nullptr, 0, 0)) > 0)
            ++got;
        result = r;
    });
    while (!ready)
        Sleep(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + i, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(tid, WM_QUIT, 0, 0));
    loop.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(result, 0);
    // A thread without a queue.
    std::thread([] {
        EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    }).join();
}

TEST_F(WinUnit, FloodedQueueRefuses) {
    int posted = 0;
    // Nobody pumps during the loop, so each accepted post stays queued and post number 10001 is
    // the one refused. The cap of 20000 ends the loop even if no limit is enforced.
    while (posted < 20000 && PostMessageA(hwnd, WM_USER + 1, 0, 0))
        ++posted;
    EXPECT_EQ(posted, 10000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
}

TEST_F(WinUnit, TimerMakesOneMessageForMissedPeriods) {
    ASSERT_EQ(SetTimer(hwnd, 7, 20, nullptr), 7u);
    Sleep(100); // three periods and more missed
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, hwnd, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&m, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_TRUE(KillTimer(hwnd, 7));
    // Two periods long, so a timer that was still alive would have produced a message by now.
    Sleep(40);
    EXPECT_FALSE(PeekMessageA(&m, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(KillTimer(hwnd, 7));

    // A thread timer with a procedure, called by DispatchMessage; under 10 ms is 10 ms.
    UINT_PTR id = SetTimer(nullptr, 0, 1, on_timer);
    // Without a window the id passed in is ignored; the returned one is the only handle for
    // KillTimer.
    ASSERT_NE(id, 0u);
    g_timer_calls = 0;
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_TIMER);
    DispatchMessageA(&m);
    EXPECT_EQ(g_timer_calls.load(), 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(WinUnit, SendToAnotherThreadAndMsgWaitWokenByAPost) {
    HWND h = hwnd;
    LRESULT answer = 0;
    // The send blocks until the window's own thread runs the procedure. That happens inside the
    // PeekMessageA calls below, which deliver sent messages without returning them.
    std::thread sender([&] { answer = SendMessageA(h, WM_USER + 7, 9, 0); });
    MSG m;
    for (int i = 0; i < 500 && answer == 0; ++i)
        PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD), Sleep(2);
    sender.join();
    EXPECT_EQ(answer, 10);

    // Never signalled, so only the posted message can end the wait before 5000 ms. The result
    // WAIT_OBJECT_0 + 1, one past the single handle, means that input arrived.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = GetCurrentThreadId();
    std::thread poster([&] {
        Sleep(50);
        PostThreadMessageA(tid, WM_USER + 3, 0, 0);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();
    CloseHandle(ev);
}

TEST_F(WinUnit, BoxesAndDebugTextGoToTheEventLog) {
    EXPECT_EQ(MessageBoxA(nullptr, "Insert a floppy", "Warning", MB_OK | MB_SERVICE_NOTIFICATION),
              IDOK);
    // The second of the Yes and No buttons is the default, hence IDNO.
    EXPECT_EQ(MessageBoxA(nullptr, "Retry?", "Q", MB_YESNO | MB_DEFBUTTON2), IDNO);
    OutputDebugStringA("Excepcion en EscribirDatos");
    std::vector<std::string> boxes = svctest::read_lines(root.path() + "/eventlog/MessageBox.log");
    // An assertion rather than an expectation, since boxes[0] is indexed next.
    ASSERT_EQ(boxes.size(), 2u);
    // The logged form is caption, text and style; MB_OK is 0, so the style is just
    // MB_SERVICE_NOTIFICATION, 0x200000.
    EXPECT_NE(boxes[0].find("Warning|Insert a floppy|0x200000"), std::string::npos) << boxes[0];
    EXPECT_TRUE(svctest::read_lines(root.path() + "/eventlog/Debug.log")[0].find(
                    "Excepcion en EscribirDatos") != std::string::npos);
    // Session end is recorded, never carried out, and needs the privilege enabled.
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0) || GetLastError() == ERROR_PRIVILEGE_NOT_HELD);
}

} // namespace
