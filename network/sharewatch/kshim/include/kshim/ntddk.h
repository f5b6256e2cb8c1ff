// The kernel subset a driver of this suite calls, run in user space by the kernel shim: spin
// locks (a thread holding one must not block: the shim stops the process when it would), pool
// memory with tags, object directories, devices and symbolic links in one name table, IRPs
// with a system buffer and the requestor's token, events over the layer's event handles, the
// registry through the layer's registry, and tracing to the shim's sink.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// Declares the kernel types and calls a driver compiles against, with the list helpers and the
// stack location lookup defined inline. A driver's entry routine fills the MajorFunction table of
// its driver object and creates devices that point back to it. A request travels as an IRP to the
// routine for its major code, which reads the parameters from the stack location, leaves its
// result in IoStatus and completes the IRP. Names resolve to devices, handles to referenced
// objects, and each kind of reference has its own release call.
#define KS_API extern "C" __attribute__((visibility("default")))

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
// A warning, not an error, yet its top bit is set, so NT_SUCCESS is false for it as well.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
// Tests the sign: 0xC000000D is negative as a signed 32-bit value and fails, while zero and
// positive informational codes pass.
#define NT_SUCCESS(s) ((NTSTATUS)(s) >= 0)

typedef char CCHAR;
typedef UCHAR KIRQL;
#define PASSIVE_LEVEL 0
#define DISPATCH_LEVEL 2
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef CCHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

// A link embedded in the record it chains. The list is circular and its head is a bare entry, so
// insertion and removal need no null checks.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_KERNEL_HANDLE 0x00000200L
// The do-while makes the expansion one statement, usable under an if without braces. The argument
// p is evaluated six times, so it must have no side effects. The name is stored as a pointer and
// must outlive the use of the structure.
#define InitializeObjectAttributes(p, n, a, r, s)                                                  \
    do {                                                                                           \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                   \
        (p)->RootDirectory = (r);                                                                  \
        (p)->Attributes = (a);                                                                     \
        (p)->ObjectName = (n);                                                                     \
        (p)->SecurityDescriptor = (s);                                                             \
        (p)->SecurityQualityOfService = nullptr;                                                   \
    } while (0)
#define DIRECTORY_ALL_ACCESS 0x000F000Fu
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#endif

typedef struct _IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _DEVICE_OBJECT;
struct _IRP;
typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT*, struct _IRP*);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT*);
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef struct _DRIVER_OBJECT {
    struct _DEVICE_OBJECT* DeviceObject;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by major code. The maximum, 0x1b, is itself a valid index, hence the + 1 and 28
    // slots.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    ULONG DeviceType;
    PSECURITY_DESCRIPTOR SecurityDescriptor; // null: every caller passes
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
} FILE_OBJECT, *PFILE_OBJECT;

// The requestor's token: an impersonation token handle of the layer, owned by the IRP.
typedef HANDLE PACCESS_TOKEN;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    struct {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// For buffered requests SystemBuffer carries the input and then the output, so a handler must read
// what it needs before writing. IoStatus.Information tells how many output bytes are valid.
typedef struct _IRP {
    IO_STATUS_BLOCK IoStatus;
    struct {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PACCESS_TOKEN RequestorToken;
    IO_STACK_LOCATION Stack;
    // Set by IoBuildDeviceIoControlRequest: where the completion copies the output.
    PVOID UserBuffer;
    PIO_STATUS_BLOCK UserIosb;
    ULONG SystemBufferSize;
} IRP, *PIRP;

// An IRP holds a single stack location here, so the same address comes back whichever driver asks.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return &irp->Stack;
}

// Packs type from bit 16, access from bit 14, function from bit 2 and method below. Type 0x6A00,
// function 0xA01, buffered, any access gives 0x6A000000 + 0x2804 = 0x6A002804. Nothing is masked:
// a function above 0xFFF would spill into the access bits.
#define CTL_CODE(type, function, method, access)                                                   \
    (((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#ifndef FILE_READ_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif

// The structure is left incomplete, so a driver can hold a pointer to an event but cannot embed
// one.
typedef struct _KEVENT* PRKEVENT;
typedef struct _KS_OBJECT_TYPE* POBJECT_TYPE;
KS_API POBJECT_TYPE* ExEventObjectType;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;
// Data is the start of a value of DataLength bytes, so the buffer must reach past the header: a
// REG_DWORD needs 12 + 4 = 16 bytes, a longer value more.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT, PUNICODE_STRING);

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2

KS_API void RtlInitUnicodeString(PUNICODE_STRING out, const WCHAR* text);

KS_API void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Returns the previous level, which the caller must hand to KeReleaseSpinLock. Nested locks are
// released in reverse order, so that the outermost release restores the original level.
KS_API KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
KS_API void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old);
KS_API KIRQL KeGetCurrentIrql(void);

// May answer null, which the caller must check. The block is freed with the tag it was allocated
// with.
KS_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
KS_API void ExFreePoolWithTag(PVOID block, ULONG tag);

KS_API NTSTATUS ZwCreateDirectoryObject(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES attr);
KS_API NTSTATUS ZwMakeTemporaryObject(HANDLE handle);
KS_API NTSTATUS ZwOpenKey(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES attr);
KS_API NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls,
                                PVOID buffer, ULONG length, PULONG result_length);
KS_API NTSTATUS ZwClose(HANDLE handle);

KS_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension, PUNICODE_STRING name,
                               ULONG type, ULONG characteristics, BOOLEAN exclusive,
                               PDEVICE_OBJECT* out);
// IoCreateDevice with a descriptor in SDDL text that every request's requestor must satisfy.
KS_API NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extension, PUNICODE_STRING name,
                                     ULONG type, ULONG characteristics, BOOLEAN exclusive,
                                     PUNICODE_STRING sddl, const GUID* device_class,
                                     PDEVICE_OBJECT* out);
KS_API void IoDeleteDevice(PDEVICE_OBJECT device);
KS_API NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target);
KS_API NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);
// The reference is held on the file object: the caller releases that with ObDereferenceObject, not
// the device.
KS_API NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access,
                                         PFILE_OBJECT* file, PDEVICE_OBJECT* device);
// With internal TRUE the request goes to the IRP_MJ_INTERNAL_DEVICE_CONTROL routine, otherwise to
// IRP_MJ_DEVICE_CONTROL. The event and iosb must stay valid until the request completes.
KS_API PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in,
                                          ULONG in_length, PVOID out, ULONG out_length,
                                          BOOLEAN internal, PRKEVENT event, PIO_STATUS_BLOCK iosb);
KS_API NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Hands the IRP back: the caller must not touch it afterwards, so a handler keeps the status it
// returns in a local variable.
KS_API void IoCompleteRequest(PIRP irp, CCHAR boost);
KS_API NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action);

// Success takes a reference that ObDereferenceObject must release. For a handle from a client,
// UserMode makes the access check apply.
KS_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                          KPROCESSOR_MODE mode, PVOID* object, PVOID info);
KS_API void ObDereferenceObject(PVOID object);
KS_API LONG KeSetEvent(PRKEVENT event, KPRIORITY boost, BOOLEAN wait);
KS_API void KeClearEvent(PRKEVENT event);

// Access check of a request: TRUE when `token` is granted `desired` by `sd` (mapped with the
// file rights), else FALSE and *status STATUS_ACCESS_DENIED.
KS_API BOOLEAN SeAccessCheckToken(PSECURITY_DESCRIPTOR sd, PACCESS_TOKEN token, ACCESS_MASK desired,
                                  NTSTATUS* status);

// Tracing: a message goes to the sink when `flag` is enabled and the level reaches `level`.
KS_API void KsTraceMessage(const char* provider, ULONG flag, UCHAR level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Requests of IRP_MJ_SYSTEM_CONTROL for a traced device are answered here.
KS_API NTSTATUS KsTraceSystemControl(PDEVICE_OBJECT device, PIRP irp);

// Must run before any other list call: an empty list is a head that points to itself, not a zeroed
// one.
inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
// The old tail is reached through head->Blink, so that link is changed last. On an empty list the
// old tail is the head itself, and the same four steps set both its links.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Blink = head->Blink;
    entry->Flink = head;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
inline void RemoveEntryList(PLIST_ENTRY entry) {
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    // Pointing the entry at itself makes a second removal harmless: it only rewrites the entry's
    // own links.
    entry->Flink = entry->Blink = entry;
}
// On an empty list this returns the head itself, not null, so callers test IsListEmpty first;
// otherwise CONTAINING_RECORD would yield a record that does not exist.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY e = head->Flink;
    RemoveEntryList(e);
    return e;
}
// Steps back from an embedded field to its record: a field at offset 16 found at 0x1010 gives a
// record at 0x1000. The type and field must be those the entry was linked through, as nothing
// checks them.
#define CONTAINING_RECORD(address, type, field)                                                    \
    reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field))
