// The window operations of the page as far as the window shell carries them out by itself:
// minimise, maximise or restore, and the close button. Closing hides the window to the tray only
// where a tray companion says its icon is present (the composition root's hideWindow hook);
// without one the window is minimised, so it can always be found again.
#pragma once

namespace kelvor::core {

class OperationTable;

// Binds MinimizeWindow, ToggleMaximizeWindow and HideWindow.
void bindShellOperations(OperationTable& table);

}  // namespace kelvor::core
