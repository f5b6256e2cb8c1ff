# Sources kept out of the unity batches (WINLAYER_UNITY): each defines a file-local name (a
# helper in an unnamed namespace, a table, a type) that a neighbour in its batch also defines.
# A source joins again once its names are its own. Paths are relative to the project's root.
set(WINLAYER_UNITY_APART
    alerts/AlertSend/mapi_message.cpp
    alerts/AlertSend/netmsg.cpp
    alerts/AlertSend/snmp.cpp
    alerts/AlertSend/wsock.cpp
    common/src/cipherkit_mod.cpp
    common/src/imbridge_mod.cpp
    common/src/klt2wsc_mod.cpp
    common/src/kltcntrs_mod.cpp
    common/src/kltvt_mod.cpp
    common/src/qmhscl_mod.cpp
    mail/MailStoreScan/src/analysis/analyzer.cpp
    mail/MailStoreScan/src/analysis/engine_config.cpp
    mail/MailStoreScan/src/analysis/filter_context.cpp
    mail/MailStoreScan/src/analysis/message_level.cpp
    mail/MailStoreScan/src/analysis/spam.cpp
    mail/MailStoreScan/src/bindings/detector_binding.cpp
    mail/MailStoreScan/src/bindings/engine_binding.cpp
    mail/MailStoreScan/src/bindings/mailapi_binding.cpp
    mail/MailStoreScan/src/bindings/progress_binding.cpp
    mail/MailStoreScan/src/client/client.cpp
    mail/MailStoreScan/src/client/on_demand.cpp
    mail/MailStoreScan/src/client/spam.cpp
    mail/MailStoreScan/src/mime/mapi_to_mime.cpp
    manager/GuardCli/src/update_now.cpp
    manager/GuardSvc/src/controller.cpp
    manager/GuardSvc/src/module.cpp
    outside/VCL/src/listviews.cpp
    outside/mapi32/src/table.cpp
    platform/src/advapi/registry.cpp
    platform/src/comdlg/commdlg.cpp
    platform/src/core/sharedarea.cpp
    platform/src/display/x11.cpp
    platform/src/gdi/printer.cpp
    platform/src/kernel/devices.cpp
    platform/src/kernel/environment.cpp
    platform/src/kernel/modules.cpp
    platform/src/net/wininet.cpp
    platform/src/resources/resources.cpp
    platform/src/resources/version.cpp
    platform/src/shell/shell_pidl.cpp
    platform/src/user/comboboxclass.cpp
    platform/src/user/desktop.cpp
    platform/src/user/dialogs.cpp
    platform/src/user/editclass.cpp
    platform/src/user/listboxclass.cpp
    platform/src/user/menus.cpp
    platform/src/user/msgbox.cpp
    platform/src/user/staticclass.cpp
    platform/src/user/winsession.cpp
    quarantine/QuarHandler/src/vfs_client.cpp
    quarantine/QuarHandler/src/zip_box.cpp
    quarantine/QuarManager/src/manager/manager_files.cpp
    quarantine/QuarManager/src/manager/manager_reports.cpp
    quarantine/QuarManager/src/notify/notifier.cpp
    quarantine/QuarManager/src/store/store_config.cpp
    scan/DemandScan/src/connection.cpp
    scan/DemandScan/src/scan_manager.cpp
    scan/DemandScan/src/scan_object.cpp
    scan/DemandScan/src/scancore_binding.cpp
    scan/ScanCore/src/items/side_items.cpp
    settings/PolicyConf/common_converter.cpp
    settings/PolicyConf/module_converters.cpp
)

# Marks the listed sources in every folder of the project, since a source's properties belong to
# the folder whose target lists it.
function(winlayer_unity_apart)
    if(NOT WINLAYER_UNITY)
        return()
    endif()
    set(folders ${CMAKE_SOURCE_DIR})
    set(queue ${CMAKE_SOURCE_DIR})
    while(queue)
        list(POP_FRONT queue folder)
        get_property(subs DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subs})
        list(APPEND queue ${subs})
    endwhile()
    list(TRANSFORM WINLAYER_UNITY_APART PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    set_source_files_properties(${sources} DIRECTORY ${folders}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
