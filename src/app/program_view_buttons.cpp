// The panel's device-operation buttons and the connection timer. They are joined to the device
// operations (ops::OnProgram, ops::OnEraseChip, ops::OnReadFlash, the timer-driven connection) in
// the change that brings those into the window; until then a click does nothing.
#include "app/program_view.h"

void CDlgProgramView::OnProgram() {}
void CDlgProgramView::OnEraseChip() {}
void CDlgProgramView::OnReadFlash() {}
void CDlgProgramView::OnDeviceInfo() {}
void CDlgProgramView::OnTimer() {}
