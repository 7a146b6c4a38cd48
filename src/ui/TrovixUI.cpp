#include "TrovixUI.h"

TrovixUI::TrovixUI() {}
