# Sources kept out of the unity batches (WINLAYER_UNITY): each defines a file-local name (a
# helper in an unnamed namespace, a table, a type, a using-directive) that a neighbour in its
# batch also defines.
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
    # Test sources: their batches are a test group's members (cmake/Deliverable.cmake).
    agent/diagplugin/tests/agentdiag_test.cpp
    agent/reportplugin/tests/agent_report_test.cpp
    common/tests/cipherkit_mod_test.cpp
    common/tests/file_trust_test.cpp
    common/tests/imbridge_mod_test.cpp
    common/tests/klt2wsc_mod_test.cpp
    common/tests/kltcntrs_mod_test.cpp
    common/tests/kltvt_mod_test.cpp
    common/tests/liveguard_mod_test.cpp
    common/tests/path_utils_test.cpp
    common/tests/policy_loaders_test.cpp
    common/tests/product_characteristics_hardening_test.cpp
    common/tests/product_characteristics_test.cpp
    common/tests/qmhscl_mod_test.cpp
    common/tests/text_utils_test.cpp
    mail/MailStoreScan/tests/client_road_test.cpp
    mail/MailStoreScan/tests/config_holder_test.cpp
    mail/MailStoreScan/tests/entry_test.cpp
    mail/MailStoreScan/tests/notification_test.cpp
    mail/MailStoreScan/tests/rtf_text_test.cpp
    mail/MailStoreScan/tests/translation_test.cpp
    manager/Console/tests/console_process_test.cpp
    manager/GuardCli/tests/tray_texts_test.cpp
    outside/AURCTRL/tests/aurctrl_grid_test.cpp
    outside/AURCTRL/tests/aurctrl_test.cpp
    outside/AURCTRL/tests/aurctrl_x11_test.cpp
    outside/KltComDl/tests/kltcomdl_test.cpp
    outside/KltVT/tests/kltvt_test.cpp
    outside/LiveGuardApi/tests/liveguardapi_test.cpp
    outside/QmLogSys/tests/qmlogsys_test.cpp
    outside/VCL/tests/vcl_comctrls_test.cpp
    outside/mapi32/tests/sending_test.cpp
    platform/tests/advapi/registry_test.cpp
    platform/tests/advapi/sd_reader_test.cpp
    platform/tests/advapi/security_test.cpp
    platform/tests/core/namespace_hardening_test.cpp
    platform/tests/gdi/gdi_test.cpp
    platform/tests/kernel/sysinfo_test.cpp
    platform/tests/ole/com_process_test.cpp
    platform/tests/shell/shell_namespace_test.cpp
    platform/tests/shell/shell_pidl_test.cpp
    platform/tests/user/dialogs_test.cpp
    quarantine/QuarManager/tests/element_files_test.cpp
    quarantine/QuarManager/tests/exports_test.cpp
    quarantine/QuarManager/tests/lab_merge_test.cpp
    quarantine/QuarManager/tests/process_test.cpp
    quarantine/QuarManager/tests/report_dump_test.cpp
    quarantine/QuarManager/tests/rpc_test.cpp
    quarantine/QuarSig/tests/update_test.cpp
    scan/DemandScan/tests/manager_client_process_test.cpp
    scan/DemandScan/tests/partner_process_test.cpp
    scan/DemandScan/tests/visible_scan_process_test.cpp
    scan/DemandScan/tests/window_imanager_test.cpp
    scan/ScanCore/tests/enumerators_test.cpp
    scan/ScanCore/tests/files_test.cpp
    scan/ScanCore/tests/items_test.cpp
    scan/ScanCore/tests/runloop_test.cpp
    scan/ScanCore/tests/session_test.cpp
    scan/ScanCore/tests/system_areas_test.cpp
    settings/PolicyConf/tests/conversion_test.cpp
    settings/PolicyConf/tests/merge_test.cpp
    settings/PolicyConf/tests/process_test.cpp
    settings/PolicyConf/tests/secrets_test.cpp
    settings/PolicyConf/tests/white_label_test.cpp
    tests/scan_folder_test.cpp
    tests/scan_mail_client_test.cpp
    tests/scan_mail_kill_test.cpp
    tests/scan_mail_store_test.cpp
    tests/scan_notes_test.cpp
    tests/scan_pst_store_test.cpp
    tests/scan_side_roads_test.cpp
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
