// The eight installed language files: each must carry a text for every key the
// program looks up, and nothing else, so no caption or message ever falls back
// to showing its bare key.
#include "languagetext.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Every key the program looks up, grouped by the window or feature that uses it. The tests below
// check each file against this list in both directions. A key newly looked up must therefore be
// added here and given a text in all eight files, and a key the program drops must leave both this
// list and the files. Order does not matter, since each search scans the whole list. The
// DLG_TEXT_COM numbers have gaps, and only the numbers listed are checked. std::to_array deduces
// the size from the list, so nothing else needs updating when keys are added.
constexpr auto kKeys = std::to_array<std::string_view>({
    // Main window
    "DLG_TITLE_MAIN", "DLG_TITLE_ALT1", "DLG_TITLE_ALT2", "DLG_TITLE_ALT3", "DLG_TITLE_ALT4",
    "DLG_TITLE_ALT5", "IDC_STATIC_COMMANDEDIT", "IDC_STATIC_WAVEYL", "IDC_STATIC_WAVESELECT",
    "IDC_STATIC_LASERMODESET", "IDC_STATIC_LASERPARASET", "IDC_STATIC_WAVENUMBER", "IDC_STATIC_JZXS",
    "IDC_STATIC_SETMODE", "IDC_CHECK2", "IDC_STATIC_CWFREQ", "IDC_STATIC_CWZKB", "IDC_STATIC_OUTPOWER",
    "IDC_STATIC_QCWFREQ", "IDC_STATIC_QCWJJJC", "IDC_PULSE_RADIO", "IDC_LEVEL_RADIO",
    "IDC_STATIC_UPTIME", "IDC_STATIC_STABLETIME", "IDC_STATIC_DOWNTIME", "IDC_STATIC_MAXPOWER",
    "IDC_STATIC_STATUS", "IDC_STATIC_VISION", "IDC_STATIC_PGVISION", "IDC_ADD_BUTTON",
    "IDC_INSERT_BUTTON", "IDC_DELET_BUTTON", "IDC_CLEAR_BUTTON", "IDC_AUTO_DRAW_WAVE_BUTTON",
    "IDC_BUTTON_MARKPOINT", "IDC_OK2_BUTTON", "IDC_SAVE_BUTTON", "IDC_DOWN_LOAD_BUTTON",
    "IDC_AUTO_CHECK_BUTTON", "IDC_BUTTON_CANCL",
    // Command list columns
    "LIST_NUMBER", "LIST_COMMAND", "LIST_PARAM1", "LIST_PARAM2",
    // Temporary captions of the download and save buttons
    "DLG_BUTTON_CHANGED_1", "DLG_BUTTON_CHANGED_2", "DLG_BUTTON_CHANGED_3", "DLG_BUTTON_CHANGED_4",
    // Messages
    "DLG_TEXT_COM_1", "DLG_TEXT_COM_2", "DLG_TEXT_COM_3", "DLG_TEXT_COM_6", "DLG_TEXT_COM_7",
    "DLG_TEXT_COM_8", "DLG_TEXT_COM_9", "DLG_TEXT_COM_10", "DLG_TEXT_COM_11", "DLG_TEXT_COM_12",
    "DLG_TEXT_COM_13", "DLG_TEXT_COM_14", "DLG_TEXT_COM_15", "DLG_TEXT_COM_16", "DLG_TEXT_COM_17",
    "DLG_TEXT_COM_18", "DLG_TEXT_COM_19", "DLG_TEXT_COM_20", "DLG_TEXT_COM_21", "DLG_TEXT_COM_22",
    "DLG_TEXT_COM_23", "DLG_TEXT_COM_24", "DLG_TEXT_COM_26", "DLG_TEXT_COM_27", "DLG_TEXT_COM_28",
    "DLG_TEXT_COM_29", "DLG_TEXT_COM_30", "DLG_TEXT_COM_31", "DLG_TEXT_COM_32", "DLG_TEXT_COM_33",
    "DLG_TEXT_COM_34", "DLG_TEXT_COM_35", "DLG_TEXT_COM_36",
    "DLG_TEXT_COM_40", "DLG_TEXT_COM_41", "DLG_TEXT_COM_42", "DLG_TEXT_COM_44", "DLG_TEXT_COM_37", "DLG_TEXT_COM_38", "DLG_TEXT_COM_39", "DLG_TEXT_COM_43", "DLG_TEXT_COM_45", "DLG_TEXT_COM_46", "DLG_TEXT_COM_47", "DLG_TEXT_COM_49",
    "DLG_TEXT_COM_50",
    "DLG_TEXT_COM_55", "DLG_TEXT_COM_56",
    // The program folder at start, a serial device this user may not open
    "DLG_TEXT_COM_450", "DLG_TEXT_COM_451", "DLG_TEXT_COM_452", "DLG_TEXT_COM_453", "DLG_TEXT_COM_454",
    "DLG_TEXT_COM_455",
    // Login messages
    "DLG_TEXT_USER_1", "DLG_TEXT_USER_2",
    // Single shot
    "DLG_TEXT_MARKPOINTSHOOTTIME1", "DLG_TEXT_MARKPOINTSHOOTTIME2", "DLG_TEXT_MARKPOINTSHOOTTIME3",
    // Live monitor
    "DLG_TITLE_AUTOTEST", "IDC_STATIC_RUNSTATUS", "IDC_STATIC_READYSIGNAL", "IDC_STATIC_TRIGGERSIGNAL",
    "IDC_STATIC_RUNNINGSIGNAL", "IDC_STATIC_CURRECTPOWER", "IDC_STATIC_WAVENUMBER2",
    "IDC_STATIC_LASTWAVENUMBER", "IDC_STATIC_RUNCOUNTS", "IDC_STATIC_LASERSTATUS",
    "IDC_STATIC_LASERTYPE", "IDC_STATIC_LASERREADY", "IDC_STATIC_YLRKEN", "IDC_STATIC_YLRKRED",
    "IDC_STATIC_YLRKSTA", "IDC_RADIO_ENOUT", "IDC_RADIO_ENIN", "IDC_RADIO_REDOUT", "IDC_RADIO_REDIN",
    "IDC_STATIC_READY", "IDC_STATIC_ERROR", "IDC_STATIC_EN", "IDC_MFCBUTTO_ENONOFF",
    "IDC_MFCBUTTON_REDONOFF", "IDC_MFCBUTTON_ERRRST",
    // Serial port settings
    "DLG_TITLE_COMSETTINGS", "IDC_STATIC_COMNUM", "IDC_STATIC_COMBAUDRATE", "IDC_STATIC_COMSTOPBITS",
    "IDC_STATIC_COMPARITY", "IDC_STATIC_COMBYTESIZE", "IDC_BUTTON_COMSAVE",
    // Power mapping
    "DLG_TITLE_POWERCUR", "IDC_BUTTON_SAVE", "IDC_STATIC_SETPOWERVALUE", "IDC_STATIC_OUTPUTPOWERVALUE",
    "IDC_CHECK_ENABLE",
    // Login
    "DLG_TITLE_LOGIN", "IDC_STATIC_USERNAME", "IDC_STATIC_PASSWORD",
    // User management
    "DLG_TITLE_USERMANAGER", "IDC_BUTTON_USERSAVE", "IDC_BUTTON_USERADD", "IDC_BUTTON_USERDELET",
    "IDC_BUTTON_USERALLCLEAR", "LIST_USER_NUMBER", "LIST_USER_NAME", "LIST_USER_PERMISSIONS",
    "LIST_USER_PASSWORD", "LIST_USER_PERMISSIONS_ADMIN", "LIST_USER_PERMISSIONS_PE",
    "LIST_USER_PERMISSIONS_ME", "LIST_USER_PERMISSIONS_OPERATORTECH", "LIST_USER_PERMISSIONS_OPERATOR",
    // Waveform notes
    "DLG_TITLE_WAVENUMNOTES", "IDC_WAVETIPSETTINGS_SAVE_BUTTON", "IDC_STATIC_WAVENUM1",
    "IDC_STATIC_WAVENUM2", "IDC_STATIC_WAVENUM3", "IDC_STATIC_NOTE3", "IDC_STATIC_NOTE4",
    "IDC_STATIC_NOTE5",
    // System settings
    "DLG_TITLE_SYSTEMSETTINGS", "IDC_STATIC_SYSTEMPARAM", "IDC_STATIC_SWINGLASERPARAM",
    "IDC_STATIC_MAXPOWER2", "IDC_STATIC_LANGUAGE", "IDC_STATIC_JZXS2", "IDC_STATIC_INPUT485SIGNAL",
    "IDC_STATIC_F", "IDC_RADIO1", "IDC_RADIO2", "IDC_STATIC_NOTE1", "IDC_STATIC_NOTE2",
    "IDC_STATIC_LANGUAGE_CHS", "IDC_STATIC_LANGUAGE_US", "IDC_STATIC_LANGUAGE_HUG",
    "IDC_STATIC_LANGUAGE_IND", "IDC_STATIC_LANGUAGE_GER", "IDC_STATIC_LANGUAGE_SPA",
    "IDC_STATIC_LANGUAGE_RUS", "IDC_STATIC_LANGUAGE_FRA",
    // Production record
    "DLG_TEXT_COM_300", "DLG_TEXT_COM_301", "DLG_TEXT_COM_302", "DLG_TEXT_COM_303", "DLG_TEXT_COM_304",
    "DLG_TEXT_COM_305", "DLG_TEXT_COM_306", "DLG_TEXT_COM_307", "DLG_TEXT_COM_308", "DLG_TEXT_COM_310",
    "DLG_TEXT_COM_311", "DLG_TEXT_COM_312", "DLG_TEXT_COM_313", "DLG_TEXT_COM_314", "DLG_TEXT_COM_315",
    "DLG_TEXT_COM_316", "DLG_TEXT_COM_317", "DLG_TEXT_COM_318", "DLG_TEXT_COM_319", "DLG_TEXT_COM_320",
    "DLG_TEXT_COM_321", "DLG_TEXT_COM_322", "DLG_TEXT_COM_323", "DLG_TEXT_COM_324", "DLG_TEXT_COM_325",
    "DLG_TEXT_COM_326", "DLG_TEXT_COM_327", "DLG_TEXT_COM_328", "DLG_TEXT_COM_329", "DLG_TEXT_COM_330",
    "DLG_TEXT_COM_331", "DLG_TEXT_COM_332", "DLG_TEXT_COM_333", "DLG_TEXT_COM_334", "DLG_TEXT_COM_335",
    "DLG_TEXT_COM_336", "DLG_TEXT_COM_337", "DLG_TEXT_COM_338", "DLG_TEXT_COM_339", "DLG_TEXT_COM_340",
    "DLG_TEXT_COM_341", "DLG_TEXT_COM_342", "DLG_TEXT_COM_343", "DLG_TEXT_COM_344", "DLG_TEXT_COM_345",
    "DLG_TEXT_COM_346", "DLG_TEXT_COM_347", "DLG_TEXT_COM_348", "DLG_TEXT_COM_349", "DLG_TEXT_COM_350",
    "DLG_TEXT_COM_351", "DLG_TEXT_COM_352", "DLG_TEXT_COM_353", "DLG_TEXT_COM_354", "DLG_TEXT_COM_355",
    "DLG_TEXT_COM_356", "DLG_TEXT_COM_357", "DLG_TEXT_COM_358", "DLG_TEXT_COM_359", "DLG_TEXT_COM_360",
    "DLG_TEXT_COM_361", "DLG_TEXT_COM_362", "DLG_TEXT_COM_363", "DLG_TEXT_COM_364", "DLG_TEXT_COM_365",
    "DLG_TEXT_COM_366", "DLG_TEXT_COM_367",
    // Typing checks, levels and users
    "DLG_TEXT_COM_100", "DLG_TEXT_COM_101", "DLG_TEXT_COM_102", "DLG_TEXT_COM_103", "DLG_TEXT_COM_104",
    "DLG_TEXT_COM_105", "DLG_TEXT_COM_106", "DLG_TEXT_COM_107", "DLG_TEXT_COM_108", "DLG_TEXT_COM_109",
    "DLG_TEXT_COM_110", "DLG_TEXT_COM_111", "DLG_TEXT_COM_112", "DLG_TEXT_COM_113", "DLG_TEXT_COM_114",
    "DLG_TEXT_COM_115", "DLG_TEXT_COM_116", "DLG_TEXT_COM_117", "DLG_TEXT_COM_118", "DLG_TEXT_COM_119",
    "DLG_TEXT_COM_120", "DLG_TEXT_COM_121", "DLG_TEXT_COM_122",
    // The wobble editor and the detection's emission time (built-in texts)
    "DLG_TEXT_COM_123", "DLG_TEXT_COM_124", "DLG_TEXT_COM_125", "DLG_TEXT_COM_126", "DLG_TEXT_COM_127",
    "DLG_TEXT_COM_128", "DLG_TEXT_COM_129", "DLG_TEXT_COM_130", "DLG_TEXT_COM_131", "DLG_TEXT_COM_132",
    "DLG_TEXT_COM_133", "DLG_TEXT_COM_134", "DLG_TEXT_COM_135", "DLG_TEXT_COM_136", "DLG_TEXT_COM_137",
    "DLG_TEXT_COM_138", "DLG_TEXT_COM_139", "DLG_TEXT_COM_140", "DLG_TEXT_COM_141", "DLG_TEXT_COM_142",
    "DLG_TEXT_COM_143", "DLG_TEXT_COM_144", "DLG_TEXT_COM_145", "DLG_TEXT_COM_146", "DLG_TEXT_COM_147",
    "DLG_TEXT_COM_148", "DLG_TEXT_COM_149", "DLG_TEXT_COM_150", "DLG_TEXT_COM_151", "DLG_TEXT_COM_152",
    "DLG_TEXT_COM_153", "DLG_TEXT_COM_154", "DLG_TEXT_COM_155", "DLG_TEXT_COM_156", "DLG_TEXT_COM_157",
    "DLG_TEXT_COM_158",
    // the fleet
    "DLG_TEXT_COM_400", "DLG_TEXT_COM_401", "DLG_TEXT_COM_402", "DLG_TEXT_COM_403", "DLG_TEXT_COM_404",
    "DLG_TEXT_COM_405", "DLG_TEXT_COM_406", "DLG_TEXT_COM_407", "DLG_TEXT_COM_408", "DLG_TEXT_COM_409",
    "DLG_TEXT_COM_410", "DLG_TEXT_COM_411", "DLG_TEXT_COM_412", "DLG_TEXT_COM_413", "DLG_TEXT_COM_414",
    // Copy, exchange files, process sheet and manual
    "DLG_TEXT_COM_550", "DLG_TEXT_COM_551", "DLG_TEXT_COM_552", "DLG_TEXT_COM_553", "DLG_TEXT_COM_554",
    "DLG_TEXT_COM_555", "DLG_TEXT_COM_556", "DLG_TEXT_COM_557", "DLG_TEXT_COM_558", "DLG_TEXT_COM_559",
    "DLG_TEXT_COM_560", "DLG_TEXT_COM_561", "DLG_TEXT_COM_562", "DLG_TEXT_COM_563", "DLG_TEXT_COM_564",
    "DLG_TEXT_COM_565", "DLG_TEXT_COM_566", "DLG_TEXT_COM_567", "DLG_TEXT_COM_568", "DLG_TEXT_COM_569",
    "DLG_TEXT_COM_570", "DLG_TEXT_COM_571", "DLG_TEXT_COM_572", "DLG_TEXT_COM_573", "DLG_TEXT_COM_574",
    "DLG_TEXT_COM_575", "DLG_TEXT_COM_576", "DLG_TEXT_COM_577", "DLG_TEXT_COM_578", "DLG_TEXT_COM_579",
    "DLG_TEXT_COM_580", "DLG_TEXT_COM_581", "DLG_TEXT_COM_582", "DLG_TEXT_COM_583", "DLG_TEXT_COM_584",
    "DLG_TEXT_COM_585", "DLG_TEXT_COM_586", "DLG_TEXT_COM_587", "DLG_TEXT_COM_588", "DLG_TEXT_COM_589",
    "DLG_TEXT_COM_590", "DLG_TEXT_COM_591", "DLG_TEXT_COM_592", "DLG_TEXT_COM_593", "DLG_TEXT_COM_594",
    "DLG_TEXT_COM_595", "DLG_TEXT_COM_596", "DLG_TEXT_COM_597", "DLG_TEXT_COM_598", "DLG_TEXT_COM_599",
    // Laser power monitor
    "DLG_TITLE_LASERPOWER", "IDC_LASERPOWER_IP", "IDC_LASERPOWER_PORT", "IDC_LASERPOWER_CONNECT",
    "IDC_LASERPOWER_DISCONNECT", "IDC_LASERPOWER_XMAX", "IDC_LASERPOWER_YMAX", "IDC_LASERPOWER_SAVE",
    "IDC_LASERPOWER_EMITTING", "IDC_LASERPOWER_WAVE", "IDC_LASERPOWER_START", "IDC_LASERPOWER_STOP",
    "IDC_LASERPOWER_NOTE", "DLG_TEXT_COM_200", "DLG_TEXT_COM_201", "DLG_TEXT_COM_202",
    "DLG_TEXT_COM_203", "DLG_TEXT_COM_204", "DLG_TEXT_COM_205", "DLG_TEXT_COM_206", "DLG_TEXT_COM_207",
    "DLG_TEXT_COM_208", "DLG_TEXT_COM_209", "DLG_TEXT_COM_210", "DLG_TEXT_COM_211", "DLG_TEXT_COM_212",
    "DLG_TEXT_COM_213", "DLG_TEXT_COM_214", "DLG_TEXT_COM_215", "DLG_TEXT_COM_216", "DLG_TEXT_COM_217",
    "DLG_TEXT_COM_218", "DLG_TEXT_COM_219", "DLG_TEXT_COM_220",
    // Unsaved edits, undo, the edit menu and the automatic log-off
    "DLG_TEXT_COM_500", "DLG_TEXT_COM_501", "DLG_TEXT_COM_502", "DLG_TEXT_COM_503", "DLG_TEXT_COM_504",
    "DLG_TEXT_COM_505", "DLG_TEXT_COM_506", "DLG_TEXT_COM_507", "DLG_TEXT_COM_508", "DLG_TEXT_COM_509",
    "DLG_TEXT_COM_510", "DLG_TEXT_COM_511", "DLG_TEXT_COM_512", "DLG_TEXT_COM_513"
});

// Language types 0 to 7 are passed to LanguageFilePath and LanguageFileName. Every loop below
// expects a file for each type in that range. Type 0 is the file the last test reads as the
// Chinese one.
constexpr int kLanguageCount = 8;

// LUMETRA_LANGUAGE_DIR is a macro defined outside this file and names the language folder. Its
// parent is the program folder that LanguageFilePath takes, so the tests read the same files the
// program would find beside itself.
std::filesystem::path ProgramFolder()
{
    return std::filesystem::path(LUMETRA_LANGUAGE_DIR).parent_path();
}

// Reads in binary so the byte-order mark and the UTF-16 bytes arrive unchanged. A missing file
// yields an empty string, which the mark test reports as missing or empty.
std::string ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// std::less<> makes the map's lookup transparent, so find accepts a std::string_view key from
// kKeys or builtIn without building a std::string. The entries are whatever ParseLanguageFile
// makes of the raw bytes; a file that cannot be read gives an empty map, so every key then shows
// up as missing.
std::map<std::string, std::string, std::less<>> EntriesOf(int languageType)
{
    auto bytes = ReadBytes(lumetra::LanguageFilePath(ProgramFolder(), languageType));
    return lumetra::ParseLanguageFile(bytes);
}

TEST(LanguageFiles, EachBeginsWithUtf16LeByteOrderMark)
{
    // ASSERT_GE leaves the whole test at the first short file, so bytes[0] and bytes[1] are read
    // only once two bytes are present.
    for (int type = 0; type < kLanguageCount; ++type) {
        auto path = lumetra::LanguageFilePath(ProgramFolder(), type);
        SCOPED_TRACE(path.string());
        auto bytes = ReadBytes(path);
        ASSERT_GE(bytes.size(), 2u) << "missing or empty file";
        // Casting to unsigned char keeps 0xFF from comparing as -1 where char is signed. The
        // expected pair is FF FE, the UTF-16 little-endian mark, and a file written in any other
        // encoding fails here.
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    }
}

TEST(LanguageFiles, EachHasATextForEveryKey)
{
    for (int type = 0; type < kLanguageCount; ++type) {
        // SCOPED_TRACE adds the file name to every failure inside this loop, so a missing key
        // names the language it is missing from.
        SCOPED_TRACE(lumetra::LanguageFileName(type));
        auto entries = EntriesOf(type);
        for (auto key : kKeys) {
            auto it = entries.find(key);
            // ADD_FAILURE records the gap and lets the loop go on, so one run lists every missing
            // key in every file instead of stopping at the first. A key that is present with an
            // empty text is reported separately, since such a caption would show blank on the
            // screen.
            if (it == entries.end())
                ADD_FAILURE() << "missing " << key;
            else
                EXPECT_FALSE(it->second.empty()) << "empty text for " << key;
        }
    }
}

// A key the program never asks for is almost always a misspelt one.
TEST(LanguageFiles, HoldNoUnknownKey)
{
    for (int type = 0; type < kLanguageCount; ++type) {
        SCOPED_TRACE(lumetra::LanguageFileName(type));
        // Runs the check the other way round: each key a file holds must appear in kKeys. A
        // misspelt key fails here, and the correct key then fails the previous test as missing, so
        // the two failures point at the same line of the file.
        for (const auto& [key, text] : EntriesOf(type)) {
            bool known = false;
            for (auto k : kKeys)
                known = known || k == key;
            EXPECT_TRUE(known) << "unknown key " << key;
        }
    }
}

// The Chinese file repeats the captions built into the dialogs, so switching to
// Chinese shows the same words the dialogs were drawn with.
TEST(LanguageFiles, ChineseFileKeepsTheBuiltInCaptions)
{
    // Expected Chinese texts for the dialog captions, each key also listed in kKeys. The
    // comparison is byte for byte, so punctuation matters. IDC_STATIC_CWFREQ uses full-width
    // parentheses while IDC_STATIC_QCWFREQ uses ASCII ones, and several labels end in a full-width
    // colon while others end in ":". The literals are compared with std::string values from
    // ParseLanguageFile, so the parser's output must use the same byte encoding as these literals
    // as compiled.
    const std::map<std::string_view, std::string_view> builtIn = {
        // main window
        {"IDC_STATIC_COMMANDEDIT", "命令编辑"},
        {"IDC_STATIC_WAVEYL", "波形预览"},
        {"IDC_STATIC_WAVESELECT", "波形选择"},
        {"IDC_STATIC_LASERMODESET", "激光模式设置"},
        {"IDC_STATIC_LASERPARASET", "激光器参数设置"},
        {"IDC_STATIC_JZXS", "校正系数(%)"},
        {"IDC_CHECK2", "频率出光"},
        {"IDC_STATIC_CWFREQ", "频率（Hz）"},
        {"IDC_STATIC_CWZKB", "占空比(%)"},
        {"IDC_STATIC_QCWFREQ", "频率(Hz)"},
        {"IDC_STATIC_QCWJJJC", "渐进渐出"},
        {"IDC_PULSE_RADIO", "关闭"},
        {"IDC_LEVEL_RADIO", "使能"},
        {"IDC_STATIC_UPTIME", "上升时间"},
        {"IDC_STATIC_STABLETIME", "稳定时间"},
        {"IDC_STATIC_DOWNTIME", "下降时间"},
        {"IDC_STATIC_MAXPOWER", "最大功率"},
        {"IDC_STATIC_STATUS", "波形卡状态："},
        {"IDC_STATIC_VISION", "波形卡版本："},
        {"IDC_ADD_BUTTON", "添加"},
        {"IDC_INSERT_BUTTON", "插入"},
        {"IDC_DELET_BUTTON", "删除"},
        {"IDC_CLEAR_BUTTON", "清除本波形"},
        {"IDC_AUTO_DRAW_WAVE_BUTTON", "1-刷新"},
        {"IDC_BUTTON_MARKPOINT", "单点出光"},
        {"IDC_OK2_BUTTON", "确定"},
        {"IDC_SAVE_BUTTON", "2-保存"},
        {"IDC_DOWN_LOAD_BUTTON", "3-下载波形"},
        {"IDC_AUTO_CHECK_BUTTON", "动态检测"},
        {"IDC_BUTTON_CANCL", "退出"},
        // dynamic detection
        {"DLG_TITLE_AUTOTEST", "动态检测"},
        {"IDC_STATIC_RUNSTATUS", "出光动态"},
        {"IDC_STATIC_READYSIGNAL", "请求出光"},
        {"IDC_STATIC_TRIGGERSIGNAL", "触发出光"},
        {"IDC_STATIC_RUNNINGSIGNAL", "正在出光"},
        {"IDC_STATIC_CURRECTPOWER", "当前功率(%)"},
        {"IDC_STATIC_WAVENUMBER2", "当前波形号"},
        {"IDC_STATIC_LASTWAVENUMBER", "上次波形号"},
        {"IDC_STATIC_RUNCOUNTS", "出光次数"},
        {"IDC_STATIC_LASERSTATUS", "激光器状态"},
        {"IDC_STATIC_LASERTYPE", "激光器类型："},
        {"IDC_STATIC_LASERREADY", "激光器状态："},
        {"IDC_STATIC_YLRKEN", "激光器使能："},
        {"IDC_STATIC_YLRKRED", "激光器红光："},
        {"IDC_STATIC_YLRKSTA", "激光器状态："},
        {"IDC_RADIO_ENOUT", "外控"},
        {"IDC_RADIO_ENIN", "内控"},
        {"IDC_RADIO_REDOUT", "外控"},
        {"IDC_RADIO_REDIN", "内控"},
        {"IDC_STATIC_READY", "就绪Ready"},
        {"IDC_STATIC_ERROR", "报警Error"},
        {"IDC_STATIC_EN", "使能EmissionOn/Off"},
        {"IDC_MFCBUTTO_ENONOFF", "开启/关闭"},
        {"IDC_MFCBUTTON_REDONOFF", "开启/关闭"},
        {"IDC_MFCBUTTON_ERRRST", "清除报警"},
        // serial port settings
        {"DLG_TITLE_COMSETTINGS", "串口设置"},
        {"IDC_STATIC_COMNUM", "串口号:"},
        {"IDC_STATIC_COMBAUDRATE", "波特率:"},
        {"IDC_STATIC_COMSTOPBITS", "停止位:"},
        {"IDC_STATIC_COMPARITY", "奇偶校验:"},
        {"IDC_STATIC_COMBYTESIZE", "数据位:"},
        {"IDC_BUTTON_COMSAVE", "保存"},
        // power mapping
        {"DLG_TITLE_POWERCUR", "功率映射"},
        {"IDC_BUTTON_SAVE", "保存"},
        {"IDC_STATIC_SETPOWERVALUE", "设置出光功率"},
        {"IDC_STATIC_OUTPUTPOWERVALUE", "实际测量功率"},
        {"IDC_CHECK_ENABLE", "启用"},
        // login and users
        {"DLG_TITLE_LOGIN", "登录"},
        {"IDC_STATIC_USERNAME", "用户名"},
        {"IDC_STATIC_PASSWORD", "密码"},
        {"DLG_TITLE_USERMANAGER", "用户管理"},
        {"IDC_BUTTON_USERSAVE", "保存"},
        {"IDC_BUTTON_USERADD", "添加"},
        {"IDC_BUTTON_USERDELET", "删除"},
        {"IDC_BUTTON_USERALLCLEAR", "恢复默认用户"},
        // waveform notes
        {"DLG_TITLE_WAVENUMNOTES", "波型号备注"},
        {"IDC_WAVETIPSETTINGS_SAVE_BUTTON", "保存"},
        {"IDC_STATIC_WAVENUM1", "波型号"},
        {"IDC_STATIC_WAVENUM2", "波型号"},
        {"IDC_STATIC_WAVENUM3", "波型号"},
        {"IDC_STATIC_NOTE3", "备注"},
        {"IDC_STATIC_NOTE4", "备注"},
        {"IDC_STATIC_NOTE5", "备注"},
        // system settings
        {"DLG_TITLE_SYSTEMSETTINGS", "系统设置"},
        {"IDC_STATIC_SYSTEMPARAM", "激光器参数设置"},
        {"IDC_STATIC_SWINGLASERPARAM", "摆动头参数*"},
        {"IDC_STATIC_MAXPOWER2", "激光器最大功率"},
        {"IDC_STATIC_LANGUAGE", "语言选择*"},
        {"IDC_STATIC_JZXS2", "功率校正系数(%)"},
        {"IDC_STATIC_INPUT485SIGNAL", "是否接入摆动头的485通信线"},
        // the dialog's caption ends in a blank, which a language text cannot keep
        {"IDC_STATIC_F", "摆动头的焦距 F ="},
        {"IDC_RADIO1", "否"},
        {"IDC_RADIO2", "是"},
        {"IDC_STATIC_NOTE1", "注:更改激光器参数和工艺参数，需重新下载波形才能生效"},
        {"IDC_STATIC_NOTE2", "*:表示重启软件后生效"},
        // laser power monitor
        {"DLG_TITLE_LASERPOWER", "激光器功率"},
        {"IDC_LASERPOWER_IP", "激光器IP地址"},
        {"IDC_LASERPOWER_PORT", "端口号"},
        {"IDC_LASERPOWER_CONNECT", "连接激光器"},
        {"IDC_LASERPOWER_DISCONNECT", "断开激光器"},
        {"IDC_LASERPOWER_XMAX", "最大采样时间（X轴）"},
        {"IDC_LASERPOWER_YMAX", "最大功率（Y轴）"},
        {"IDC_LASERPOWER_SAVE", "保存"},
        {"IDC_LASERPOWER_EMITTING", "正在出光"},
        {"IDC_LASERPOWER_WAVE", "波形号"},
        {"IDC_LASERPOWER_START", "开始监测"},
        {"IDC_LASERPOWER_STOP", "停止监测"},
        {"IDC_LASERPOWER_NOTE", "注：出光时间如果太短，上位机软件将无法监测到"},
    };
    // Type 0 is read as the Chinese file, matching the order that kLanguageCount counts through.
    auto entries = EntriesOf(0);
    for (const auto& [key, caption] : builtIn) {
        auto it = entries.find(key);
        // ASSERT_NE leaves the test at the first missing key, because the next line would
        // otherwise read through an end iterator.
        ASSERT_NE(it, entries.end()) << key;
        // A wrong text is reported with its key, and the loop goes on to compare the remaining
        // captions.
        EXPECT_EQ(it->second, caption) << key;
    }
}

} // namespace
