// IRPs: built with a system buffer (METHOD_BUFFERED), sent to the device's driver, completed
// with the output copied back; user-mode requests carry the requestor's token.
#include "handles.h"
#include "internal.h"

#include "kshim/shim.h"

#include <cstring>

using namespace kshim;

// Carries a device-control request from a caller to a driver and back. The request is built around
// one system buffer for input and output, sent to the dispatch routine its major function selects,
// and ended by IoCompleteRequest, which copies the results out and frees buffer, token and IRP. An
// IRP that is sent must therefore be completed exactly once and not touched by the sender
// afterwards. KsDeviceIoControl runs the whole path for a client, and SeAccessCheckToken weighs a
// token against a security descriptor.
KS_API NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK, PFILE_OBJECT* file,
                                         PDEVICE_OBJECT* device) {
    assert_may_block("IoGetDeviceObjectPointer");
    if (!file || !device)
        return STATUS_INVALID_PARAMETER;
    // The file object made for this device belongs to the caller, who releases it with
    // ObDereferenceObject. It holds a plain pointer and does not keep the device alive.
    PDEVICE_OBJECT dev = find_device(name_of(name));
    if (!dev)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *file = new_file_object(dev);
    *device = dev;
    return STATUS_SUCCESS;
}

KS_API PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in,
                                          ULONG in_length, PVOID out, ULONG out_length,
                                          BOOLEAN internal, PRKEVENT, PIO_STATUS_BLOCK iosb) {
    if (!device)
        return nullptr;
    auto* irp = new (std::nothrow) IRP{};
    if (!irp)
        return nullptr;
    // One buffer serves both directions, so it takes the larger length: 16 bytes in and 64 out
    // give 64, of which the last 48 start as zeros. With both lengths 0 there is no buffer and
    // SystemBuffer stays null.
    ULONG size = in_length > out_length ? in_length : out_length;
    if (size) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, KsTag("IRPB"));
        if (!irp->AssociatedIrp.SystemBuffer) {
            delete irp;
            return nullptr;
        }
        // Without the zeroing, a driver that reports more bytes than it wrote would hand old heap
        // contents to the caller.
        std::memset(irp->AssociatedIrp.SystemBuffer, 0, size);
        if (in && in_length)
            std::memcpy(irp->AssociatedIrp.SystemBuffer, in, in_length);
    }
    irp->SystemBufferSize = size;
    // Output buffer and status block are kept as pointers and written at completion, so both must
    // stay valid until then.
    irp->UserBuffer = out;
    irp->UserIosb = iosb;
    irp->Stack.MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    irp->Stack.Parameters.DeviceIoControl.IoControlCode = code;
    irp->Stack.Parameters.DeviceIoControl.InputBufferLength = in_length;
    irp->Stack.Parameters.DeviceIoControl.OutputBufferLength = out_length;
    irp->Stack.DeviceObject = device;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return irp;
}

KS_API NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (!device || !irp || !device->DriverObject)
        bug_check("IofCallDriver without a device or an IRP");
    irp->Stack.DeviceObject = device;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[irp->Stack.MajorFunction];
    // A major function without a handler is completed here, because the sender relies on
    // completion to fill its status block and free the IRP.
    if (!dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The dispatch routine may already have completed and so freed the IRP; only its return value
    // may be used from here on.
    return dispatch(device, irp);
}

KS_API void IoCompleteRequest(PIRP irp, CCHAR) {
    if (!irp)
        bug_check("IoCompleteRequest of a null IRP");
    ULONG out_length = irp->Stack.Parameters.DeviceIoControl.OutputBufferLength;
    // A status that fails NT_SUCCESS, warnings included, leaves the user's buffer untouched,
    // though the status block still receives it with its Information.
    if (NT_SUCCESS(irp->IoStatus.Status) && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
        ULONG_PTR n = irp->IoStatus.Information;
        // The limit is the output length, not the size of the system buffer: with 64 bytes in and
        // 16 out the system buffer holds 64, yet an Information of 17 would overrun the user's 16
        // and stops the process.
        if (n > out_length)
            bug_check("IRP completed with more information than its output buffer holds");
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    // Must come before the delete below, since IoStatus lives inside the IRP.
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    if (irp->AssociatedIrp.SystemBuffer)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, KsTag("IRPB"));
    if (irp->RequestorToken)
        CloseHandle(irp->RequestorToken);
    delete irp;
}

namespace {
// The calling thread's token as an impersonation token (what an access check takes).
HANDLE requestor_token() {
    HANDLE tok = nullptr;
    // TRUE opens the token with the process's own rights, so a thread impersonating a weaker
    // account can still read its token.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &tok))
        return tok;
    HANDLE primary = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &primary))
        return nullptr;
    HANDLE imp = nullptr;
    // AccessCheck accepts only impersonation tokens, so the process's primary token is duplicated
    // into one. If that fails the request carries a null token, which SeAccessCheckToken denies.
    if (!DuplicateToken(primary, SecurityImpersonation, &imp))
        imp = nullptr;
    CloseHandle(primary);
    return imp;
}
} // namespace

KS_API NTSTATUS KsDeviceIoControl(const WCHAR* name, ULONG code, const void* in, ULONG in_length,
                                  void* out, ULONG out_length, ULONG* information,
                                  BOOLEAN internal) {
    if (information)
        *information = 0;
    PDEVICE_OBJECT dev = find_device(name ? std::u16string(name) : std::u16string());
    if (!dev)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Holds the result after the IRP is gone. It lives on this stack, so the driver must complete
    // the IRP before its dispatch routine returns.
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, dev, const_cast<void*>(in), in_length, out,
                                             out_length, internal, nullptr, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The IRP owns the token from here; IoCompleteRequest closes it.
    irp->RequestorToken = requestor_token();
    IofCallDriver(dev, irp);
    if (information)
        *information = ULONG(iosb.Information);
    return iosb.Status;
}

KS_API BOOLEAN SeAccessCheckToken(PSECURITY_DESCRIPTOR sd, PACCESS_TOKEN token, ACCESS_MASK desired,
                                  NTSTATUS* status) {
    // Generic rights in the descriptor's entries are read as file rights. `desired` must already
    // be made of specific or standard rights, as AccessCheck refuses generic bits there.
    GENERIC_MAPPING map = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                           FILE_ALL_ACCESS};
    BYTE privileges[64];
    DWORD privileges_length = sizeof privileges;
    DWORD granted = 0;
    BOOL ok = FALSE;
    // AccessCheck reports separately whether the call worked and whether access was granted, so
    // both are tested. A missing descriptor or token, a failed call and a refusal give the same
    // answer: denied.
    if (!sd || !token ||
        !AccessCheck(sd, token, desired, &map, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                     &privileges_length, &granted, &ok) ||
        !ok) {
        if (status)
            *status = STATUS_ACCESS_DENIED;
        return FALSE;
    }
    if (status)
        *status = STATUS_SUCCESS;
    return TRUE;
}
