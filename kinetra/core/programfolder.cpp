/*
 * Builds the operator's texts about a program folder that the folder check found unusable and
 * about a serial device the session may not open. Each text is a template whose %1 to %9 places
 * Fill replaces with the folder, user and group names, and it ends with the commands an
 * administrator would run.
 */
#include "programfolder.h"

#include <initializer_list>
#include <string_view>

namespace kinetra {

namespace {

// "%1" … "%9" replaced by the arguments, once each place they appear.
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A digit beyond the argument count, or a '%' at the end, is copied as it is; inserted
        // text is not scanned again, so a name holding "%1" stays literal.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
            static_cast<size_t>(text[i + 1] - '1') < args.size()) {
            out += *(args.begin() + (text[i + 1] - '1'));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string FolderProblemText(const std::filesystem::path& folder, const lw::FolderCheckResult& check,
                              const std::string& sharedGroup)
{
    const std::string name = folder.string();
    switch (check.result) {
    case lw::kFolderMissing:
        return Fill("程序文件夹 %1 不存在，无法读取串口对照表 comports.ini，各端口使用默认设备。"
                    "请创建该文件夹（已安装的 Kinetra：dpkg-reconfigure kinetra），或用 --dir 指定其他文件夹。",
                    {name});
    case lw::kFolderOtherGroup:
        return Fill("程序文件夹 %1 属于组“%2”，而 Kinetra 的用户共用的组是“%3”。"
                    "管理员可执行：chgrp -R %3 %1; chmod -R g+rwX %1; chmod g+s %1",
                    {name, check.folderGroup, sharedGroup});
    case lw::kFolderNotWritable:
        // When the session already has the folder's group, the group permissions are what is
        // missing; otherwise the user must join the group and log in again for it to take effect.
        if (check.sessionHasGroup)
            return Fill("程序文件夹 %1（组“%3”）不允许用户“%2”写入。管理员可执行：chmod -R g+rwX %1",
                        {name, check.user, check.folderGroup});
        return Fill("用户“%2”不能写入程序文件夹 %1（属于组“%3”）。"
                    "管理员可执行 adduser %2 %3，该用户注销并重新登录后生效。",
                    {name, check.user, check.folderGroup});
    // Any other result means the check found nothing to tell, and the caller gets an empty text.
    default:
        return {};
    }
}

std::string DeniedPortText(const std::string& device, const std::string& deviceGroup, const std::string& user)
{
    return Fill("无法打开端口：没有打开设备 %1 的权限。该设备属于组“%2”，用户“%3”当前的登录会话不在该组中。"
                "请管理员执行 adduser %3 %2，该用户注销并重新登录后生效。",
                {device, deviceGroup, user});
}

} // namespace kinetra
