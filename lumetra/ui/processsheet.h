// The process sheet of a waveform as a PDF: number, note, date, user, the
// mode and its numbers, the preview and the command list, continued on a
// second page when the list does not fit on the first.
#pragma once

#include "preview.h"
#include "wavemodel.h"

#include <QString>

#include <filesystem>

namespace lumetra {

struct ProcessSheet {
    int number = 0;
    const WaveProgram* wave = nullptr;
    QString note;
    QString date;
    QString user;
    double maxPower = 0;
    PreviewNumbers numbers;
};

// Written in one step beside the target; false when it could not be.
bool WriteProcessSheet(const std::filesystem::path& file, const ProcessSheet& sheet);

} // namespace lumetra
