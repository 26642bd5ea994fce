// A parameter file beside the board it is about to be loaded into: one row
// per parameter, the rows that loading changes marked, and the fibre warning
// before "写入板卡".
#pragma once

#include "paramset.h"

#include <QDialog>

#include <string>
#include <vector>

namespace kinetra {

class CLoadParamsDlg : public QDialog {
    Q_OBJECT

public:
    CLoadParamsDlg(const std::string& file, const std::vector<ParameterRow>& rows, QWidget* parent = nullptr);
};

} // namespace kinetra
