// The names each companion binding resolves, in resolution order, as X-macro rows. One list
// serves the binders, the thunks, the exported forwarders and the recording test libraries.
#pragma once

// Engine access layer: X(name, 32-bit arguments, value while unbound, required).
#define MAIL_ENGINE_ROWS(X)                                                                        \
    X(AS_InitializeAnalysisSystem, 3, 0, 1)                                                        \
    X(AS_FreeAnalysisSystem, 1, 0, 1)                                                              \
    X(AS_SetConfigString, 4, 1, 1)                                                                 \
    X(AS_GetConfigString, 4, 1, 1)                                                                 \
    X(AS_VFOpen, 4, 0, 1)                                                                          \
    X(AS_VFClose, 2, 0, 1)                                                                         \
    X(AS_VFCopy, 3, 1, 1)                                                                          \
    X(AS_VFMove, 3, 1, 1)                                                                          \
    X(AS_VFDelete, 2, 1, 1)                                                                        \
    X(AS_VFRename, 3, 1, 1)                                                                        \
    X(AS_VFFilelength, 2, 0, 1)                                                                    \
    X(AS_VFSeek, 4, 1, 1)                                                                          \
    X(AS_VFRead, 5, 1, 1)                                                                          \
    X(AS_VFWrite, 5, 1, 1)                                                                         \
    X(AS_VFChSize, 3, 1, 1)                                                                        \
    X(AS_VFSetInfoInt, 4, 1, 1)                                                                    \
    X(AS_VFGetInfoInt, 4, 1, 1)                                                                    \
    X(AS_VFSetInfoString, 5, 1, 1)                                                                 \
    X(AS_VFGetInfoString, 5, 1, 1)                                                                 \
    X(AS_VFGetLastError, 1, 1, 1)                                                                  \
    X(FSS_InitializeFileScanningSubsystem, 3, 1, 1)                                                \
    X(FSS_FreeFileScanningSubsystem, 1, 0, 1)                                                      \
    X(FSS_FindFirstPacked, 4, 0, 1)                                                                \
    X(FSS_FindNextPacked, 3, 0, 1)                                                                 \
    X(FSS_FindClosePacked, 2, 0, 1)                                                                \
    X(FSS_SetConfigInt, 3, 1, 1)                                                                   \
    X(FSS_SetConfigString, 4, 1, 1)                                                                \
    X(FSS_GetLastError, 1, 1, 1)                                                                   \
    X(FSS_FindFirstHTML, 4, 0, 1)                                                                  \
    X(FSS_FindNextHTML, 3, 0, 1)                                                                   \
    X(FSS_FindCloseHTML, 2, 0, 1)                                                                  \
    X(AVS_InitializeAntiviralSubsystem, 3, 1, 1)                                                   \
    X(AVS_FreeAntiviralSubsystem, 1, 0, 1)                                                         \
    X(AVS_UpdateSubsystem, 3, 1, 1)                                                                \
    X(AVS_SetConfigInt, 3, 1, 1)                                                                   \
    X(AVS_SetConfigString, 4, 1, 1)                                                                \
    X(AVS_DetectVirus, 3, 1, 1)                                                                    \
    X(AVS_DisinfectVirus, 3, 1, 1)                                                                 \
    X(AVS_DetectAndDisinfectAll, 3, 1, 1)                                                          \
    X(AVS_GetLastError, 1, 1, 1)                                                                   \
    X(AVS_GetConfigString, 4, 1, 1)                                                                \
    X(MDFS_InitializeMalwareDefinitionFileSubsystem, 3, 1, 1)                                      \
    X(MDFS_FreeMalwareDefinitionFileSubsystem, 1, 0, 1)                                            \
    X(MDFS_GetInfoInt, 3, 1, 1)                                                                    \
    X(MDFS_GetLastError, 1, 1, 1)                                                                  \
    X(ADS_InitializeAnomalyDetectionSubsystem, 3, 1, 1)                                            \
    X(ADS_FreeAnomalyDetectionSubsystem, 1, 0, 1)                                                  \
    X(ADS_DetectAnomaly, 4, 1, 1)                                                                  \
    X(ADS_SetConfigInt, 3, 1, 1)                                                                   \
    X(ADS_SetConfigString, 4, 1, 1)                                                                \
    X(ADS_GetLastError, 1, 1, 1)                                                                   \
    X(SV_Initialize, 1, 1, 0)                                                                      \
    X(SV_Finalize, 1, 1, 0)                                                                        \
    X(SV_SetConfig, 4, 1, 0)                                                                       \
    X(SV_SaveFile, 2, 1, 0)                                                                        \
    X(SV_GetLastError, 1, 1, 0)                                                                    \
    X(MFS_InitializeMsgFilteringSubsystem, 2, 1, 1)                                                \
    X(MFS_FreeMsgFilteringSubsystem, 1, 0, 1)                                                      \
    X(MFS_FilterMsgContentFirst, 3, 1, 1)                                                          \
    X(MFS_FilterMsgContentNext, 3, 1, 1)                                                           \
    X(MFS_FilterMsgContentClose, 2, 1, 1)                                                          \
    X(MFS_FilterMsgContentFull, 3, 1, 1)                                                           \
    X(MFS_DetectMaliciousMsg, 3, 1, 1)                                                             \
    X(MFS_DetectSuspiciousMsg, 3, 1, 1)                                                            \
    X(MFS_ClassifyMsgAs, 4, 1, 1)                                                                  \
    X(MFS_SetConfigInt, 3, 1, 1)                                                                   \
    X(MFS_GetInfoInt, 3, 1, 1)                                                                     \
    X(MFS_SetConfigString, 4, 1, 1)                                                                \
    X(MFS_UpdateSubsystem, 3, 1, 1)                                                                \
    X(MFS_GetLastError, 1, 1, 1)

// Counters library: X(name, arguments the caller passes, arguments the library receives).
// Every thunk answers 1 while unbound; GetStatus hands on a second argument 4.
#define MAIL_COUNTERS_ROWS(X)                                                                      \
    X(KLTCOUNT_Initialize, 0, 0)                                                                   \
    X(KLTCOUNT_Finalize, 0, 0)                                                                     \
    X(KLTCOUNT_GetStatus, 1, 2)                                                                    \
    X(KLTCOUNT_IncrCounter, 2, 2)                                                                  \
    X(KLTCOUNT_IsDLLVersionCompatible, 4, 4)

// Mail API library, callee-cleans names: X(name, argument bytes, re-exported).
#define MAIL_API_ROWS(X)                                                                           \
    X(_Ex_AbrirSesion, 20, 1)                                                                      \
    X(_Ex_ObtenerCarpetasPrincipales, 16, 1)                                                       \
    X(_Ex_ObtenerSubCarpetas, 12, 1)                                                               \
    X(_Ex_ObtenerNombreCarpeta, 8, 1)                                                              \
    X(_Ex_LiberarCarpeta, 4, 1)                                                                    \
    X(_Ex_ObtenerMensajesEnCarpeta, 16, 1)                                                         \
    X(_Ex_ObtenerFicheroMensaje2, 8, 1)                                                            \
    X(_Ex_LiberarFicheroMensaje, 4, 1)                                                             \
    X(_Ex_LiberarMensaje, 4, 1)                                                                    \
    X(_Ex_InsertarStringMsgRTF, 8, 1)                                                              \
    X(_Ex_GuardarStringMsgRTF, 4, 1)                                                               \
    X(_Ex_GuardarCambiosMsgRTF, 4, 1)                                                              \
    X(_Ex_GenerarMensageStr, 8, 1)                                                                 \
    X(_Ex_GenerarMensageStrCP, 8, 1)                                                               \
    X(_Ex_LiberarMensageStr, 4, 1)                                                                 \
    X(_Ex_ObtenerAttach, 12, 1)                                                                    \
    X(_Ex_ObtenerAttachCP, 12, 1)                                                                  \
    X(_Ex_BorrarAttch, 8, 1)                                                                       \
    X(_Ex_GuardarFicheroAttach2, 12, 1)                                                            \
    X(_Ex_ObtenerListaAttachMensaje, 12, 1)                                                        \
    X(_Ex_BorrarMensaje, 8, 1)                                                                     \
    X(_Ex_EnviarMensaje, 24, 1)                                                                    \
    X(_Ex_ObtenerDireccionDlg, 16, 1)                                                              \
    X(_Ex_ObtenerPathMensaje2, 12, 1)                                                              \
    X(_Ex_RecortarPathMensaje, 8, 1)                                                               \
    X(_Ex_Alloc, 4, 1)                                                                             \
    X(_Ex_ReAlloc, 8, 1)                                                                           \
    X(_Ex_Free, 4, 1)                                                                              \
    X(_Ex_MAPIFreeBuffer, 4, 1)                                                                    \
    X(_Ex_ObtenerTipoDireccionDe, 8, 1)                                                            \
    X(_Ex_ObtenerDestinatarios2, 16, 1)                                                            \
    X(_Ex_ObtenerEntryIDDeMensaje, 8, 1)                                                           \
    X(_Ex_GenerarNuevaPropiedad, 16, 1)                                                            \
    X(_Ex_ModificarAsunto, 8, 1)                                                                   \
    X(_Ex_InsertarTextoEnMensaje, 12, 1)                                                           \
    X(_Ex_InsertarTextoEnMensaje2, 12, 1)                                                          \
    X(_Ex_InsertarTextoEnMensaje3, 16, 1)                                                          \
    X(_Ex_InsertarTextoEnMensajeHTML, 12, 0)                                                       \
    X(_Ex_ObtenerFechaUltimaModificacion, 8, 1)                                                    \
    X(_Ex_GuardarFicheroMensaje, 4, 1)                                                             \
    X(_Ex_BorrarPropiedadCuerpo, 8, 1)

// Configuration block provider: X(name, arguments).
#define MAIL_EXCFG_ROWS(X)                                                                         \
    X(KLTEXCFG_Initialize, 2)                                                                      \
    X(KLTEXCFG_GetCurrentConfig, 1)

// Progress window (MailStorePlug or the older AUREXCH): X(name, arguments).
#define MAIL_PROGRESS_ROWS(X)                                                                      \
    X(KLTEX_IniciarAnalisis, 1)                                                                    \
    X(KLTEX_MostrarProgresoAnalisis, 2)                                                            \
    X(KLTEX_FinalizarAnalisis, 2)                                                                  \
    X(KLTEX_MostrarSplash, 1)                                                                      \
    X(KLTEX_MostrarConfiguracion, 1)                                                               \
    X(KLTEX_CerrarVentanaAnalisis, 1)                                                              \
    X(KLTEX_AddToWhiteList, 2)

// Quarantine product plug-in: X(name, arguments).
#define MAIL_PLGCLIN_ROWS(X)                                                                       \
    X(plgClin_IsPlgVersionComp, 1)                                                                 \
    X(plgClin_MakeBackup, 2)                                                                       \
    X(plgClin_SendToQuarantine, 2)                                                                 \
    X(plgClin_DeleteObjClin, 1)                                                                    \
    X(plgClin_FreeObjClin, 1)

// Message builder: X(name, arguments); every thunk answers 0 while unbound.
#define MAIL_MBLDR_ROWS(X)                                                                         \
    X(MBLDR_CreateMessage, 2)                                                                      \
    X(MBLDR_GetConfigInt, 3)                                                                       \
    X(MBLDR_SetConfigString, 4)                                                                    \
    X(MBLDR_GetConfigString, 4)                                                                    \
    X(MBLDR_CloseMessage, 1)

// Quarantine manager: X(name, arguments, value while unbound).
#define MAIL_QUAR_ROWS(X)                                                                          \
    X(MGC_Initialize, 2, 1)                                                                        \
    X(MGC_Finalize, 0, 1)                                                                          \
    X(MGC_QE_Create, 0, 0)                                                                         \
    X(MGC_QE_AddComponent, 2, 0)                                                                   \
    X(MGC_QE_CommitComponent, 1, -1)                                                               \
    X(MGC_QE_CloseComponent, 1, -1)                                                                \
    X(MGC_QE_Save, 3, 1)                                                                           \
    X(MGC_QE_Close, 1, 1)

// Detector library, re-exported: X(name, arguments, value while unbound).
#define MAIL_DETECTOR_ROWS(X)                                                                      \
    X(DETECTOR_CreateDetector, 0, 0)                                                               \
    X(DETECTOR_DestroyDetector, 1, -1)                                                             \
    X(DETECTOR_GetElementCount, 1, -1)                                                             \
    X(DETECTOR_SetDestinationSettings, 4, -1)                                                      \
    X(DETECTOR_GetElementFromFile, 2, -1)

// Parameter and argument lists of n machine words.
#define MAIL_PARAMS_0 void
// The chain of parameter lists starts here and not at zero: the zero form is the keyword void, and
// "void, intptr_t a1" would not compile. Each longer list is the one before it plus one parameter,
// so a change to this line reaches all six. The type intptr_t holds an integer or a pointer in one
// machine word, but a pointer does not convert to it implicitly, so callers have to cast pointer
// arguments.
#define MAIL_PARAMS_1 intptr_t a1
// The number in a row picks the list by token pasting: X(AS_VFClose, 2, 0, 1) makes
// MAIL_PARAMS_##n into MAIL_PARAMS_2, and the declaration becomes intptr_t AS_VFClose(intptr_t a1,
// intptr_t a2). An operand of ## is not expanded before pasting, so the count in a row has to be a
// plain digit. A named constant or an expression such as 1+1 would not select a list.
#define MAIL_PARAMS_2 MAIL_PARAMS_1, intptr_t a2
// Expansion goes down the chain by rescanning: this becomes MAIL_PARAMS_2 and a third parameter,
// then MAIL_PARAMS_1 and two more, ending as a1, a2, a3 in that order. The commas appear only
// during expansion. If an expanded list is handed on to another function-like macro, it counts as
// several arguments there and not as one.
#define MAIL_PARAMS_3 MAIL_PARAMS_2, intptr_t a3
// The widest list the counters, message builder and detector rows ask for. The exported names are
// declared extern "C", and a plain C name says nothing about its parameters. A wrong count in a
// row can therefore still link, and would show up only when the call passes too few or too many
// words.
#define MAIL_PARAMS_4 MAIL_PARAMS_3, intptr_t a4
// The longest list the engine rows need, for AS_VFRead, AS_VFWrite and the two info-string calls.
// The mail API reaches it by another way, through a byte count of 20.
#define MAIL_PARAMS_5 MAIL_PARAMS_4, intptr_t a5
// Used by one row, _Ex_EnviarMensaje with its 24 argument bytes. This is the upper limit of the
// scheme: a function of seven words needs a seventh entry in the parameter, argument and type
// lists, and a mail API row of that size also needs a word count for 28 bytes. Without them the
// pasted name stays an unknown identifier and the declaration fails to compile.
#define MAIL_PARAMS_6 MAIL_PARAMS_5, intptr_t a6
#define MAIL_ARGS_0
// The argument names have to be the same as the parameter names in the lists above, because a
// function declared with MAIL_PARAMS_n can forward its own parameters by writing MAIL_ARGS_n in
// the call. Renaming a1 in only one of the two families breaks such a function. This chain also
// starts at one, since building on the empty zero form would leave a leading comma.
#define MAIL_ARGS_1 a1
// The counters rows hold two counts, and they differ for KLTCOUNT_GetStatus: callers pass 1 word
// and the library receives 2. Its declaration has only a1, so this two-name list cannot be used
// inside that thunk, where a2 does not exist. The second word has to be supplied separately.
#define MAIL_ARGS_2 MAIL_ARGS_1, a2
// Order matters here, unlike in the type lists: every argument has the same type, so the compiler
// would accept two swapped names and the library would receive the values in the wrong places.
#define MAIL_ARGS_3 MAIL_ARGS_2, a3
#define MAIL_ARGS_4 MAIL_ARGS_3, a4
#define MAIL_ARGS_5 MAIL_ARGS_4, a5
// Completes the forwarding of a six-word call: a1 to a6, each named once and in the order of the
// parameter list, so values arrive in the positions the caller gave them.
#define MAIL_ARGS_6 MAIL_ARGS_5, a6
#define MAIL_TYPES_0
// The same lists without names, the form a function pointer type takes, as in intptr_t
// (*)(intptr_t, intptr_t) for two words. The element type has to stay equal to the one in the
// parameter lists, otherwise a pointer type built from these would no longer match a function
// declared from those. The empty zero form is valid too, since in C++ an empty parameter list
// means no parameters.
#define MAIL_TYPES_1 intptr_t
// For a pointer to a library function the count to use is the one the library receives. That is 2
// for KLTCOUNT_GetStatus, although its row gives 1 as the number the caller passes.
#define MAIL_TYPES_2 MAIL_TYPES_1, intptr_t
#define MAIL_TYPES_3 MAIL_TYPES_2, intptr_t
#define MAIL_TYPES_4 MAIL_TYPES_3, intptr_t
#define MAIL_TYPES_5 MAIL_TYPES_4, intptr_t
#define MAIL_TYPES_6 MAIL_TYPES_5, intptr_t
// Words of a callee-cleans name from its argument bytes.
#define MAIL_WORDS_4 1
// Mail API rows give argument bytes, not a count, and these entries divide by four, the size of a
// stack word in 32-bit code. They are a lookup and not arithmetic because the result is pasted
// into a macro name, and the preprocessor cannot paste the value of 8 / 4. No entry exists for 0
// bytes, so a function without arguments cannot be listed until one is added.
#define MAIL_WORDS_8 2
// The result has to be expanded before it is pasted, which is why the declarations go through
// MAIL_CAT and its inner helper. Pasting directly would produce MAIL_PARAMS_MAIL_WORDS_8, a name
// that is not defined, in place of MAIL_PARAMS_2.
#define MAIL_WORDS_12 3
// Similar names may differ in size: _Ex_InsertarTextoEnMensaje and _Ex_InsertarTextoEnMensaje2
// take 12 bytes, so 3 words, while _Ex_InsertarTextoEnMensaje3 takes 16, so 4.
#define MAIL_WORDS_16 4
// Traced for _Ex_AbrirSesion: 20 bytes gives MAIL_WORDS_20, which expands to 5, and MAIL_CAT then
// forms MAIL_PARAMS_5, so the function is declared with a1 to a5.
#define MAIL_WORDS_20 5
// In a callee-cleans convention the called function removes its own arguments from the stack. The
// byte count in the row and the words derived here must therefore agree with the library's
// function, or the stack pointer is wrong after the call returns.
#define MAIL_WORDS_24 6
