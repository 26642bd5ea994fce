// "Datas.xml" and "WaveData/WaveData_N.xml": the editor settings and the 32
// waveforms on disk. Missing files and elements are created with defaults.
#pragma once

#include "wavemodel.h"
#include "xmldocument.h"

#include <filesystem>
#include <string>

namespace lumetra {

std::filesystem::path SettingsFilePath(const std::filesystem::path& programFolder);
std::filesystem::path WaveFilePath(const std::filesystem::path& programFolder, int number);

// Resets the table, reads the settings, then waveform files 0 … 31 in order.
void LoadAllWaveData(const std::filesystem::path& programFolder, WaveTable& table);

int ReadSettings(const std::filesystem::path& programFolder, WaveTable& table);
// 0, or -2 when the file's row count is below 1.
int ReadWaveform(const std::filesystem::path& programFolder, WaveTable& table, int number);
// 0, or -2 when the file could not be written.
int WriteSettings(const std::filesystem::path& programFolder, const WaveTable& table);
// 0, -1 when the waveform has no rows (the file is then left as it was), or
// -2 when the file could not be written.
int WriteWaveform(const std::filesystem::path& programFolder, const WaveTable& table, int number);

// The same readers and writers on documents, for tools and fuzzing.
void ReadSettingsDocument(XmlDocument& doc, WaveTable& table, bool& modified);
int ReadWaveformDocument(XmlDocument& doc, WaveProgram& wave, bool& modified);
int BuildWaveformDocument(XmlDocument& doc, const WaveProgram& wave);

} // namespace lumetra
