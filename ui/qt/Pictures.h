#pragma once
// The program's pictures, by the names the controls use ("vantrelo"):
// PNG renderings embedded as Qt resources, or else a file of that name.

#include <QIcon>
#include <QPixmap>
#include <string>

namespace ui::qt {

// Every size there is of the picture; a null icon for an unknown name.
QIcon PictureIcon(const std::string& name);
// The rendering closest to size × size pixels.
QPixmap PicturePixmap(const std::string& name, int size);

}  // namespace ui::qt
