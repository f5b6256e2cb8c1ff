// Sessions of the store walk (store_walk.cpp), shared with the personal store files
// (pst_session.cpp).
#pragma once

#include "KLTEXCOM.h"

#include <string>

// A session over the store whose folder is `folder`, under the profile name `profile` ("" for
// a personal store file); null when the folder is not a store of the messaging library.
KltexSession* KltexOpenFolderSession(const std::string& profile, const std::string& folder);

extern "C" int Ex_CerrarSesion(KltexSession* session);
