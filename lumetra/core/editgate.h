// The check every editing, saving and emitting operation asks first. The
// login-enable flag comes from "LOGIN"/"Enable" at start-up; the lock flag is
// set when the main window is built and nothing clears it, so the gate refuses
// exactly when the key is non-zero.
#pragma once

#include "languagetext.h"
#include "messages.h"

namespace lumetra {

struct EditGate {
    int loginEnable = 0;
    int lock = 1;

    bool Open() const { return loginEnable == 0 || lock == 0; }

    // Shows DLG_TEXT_COM_31 when refusing.
    bool Ask(MessageSink& messages) const
    {
        if (Open())
            return true;
        messages.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_31"));
        return false;
    }
};

} // namespace lumetra
