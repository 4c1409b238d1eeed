/*
 * Answers a request by building a Qt dialog on the stack, running it modally and handing back any
 * answer as a standard string, or nullopt when the user cancels. The save dialog gets its filter
 * list from NameFilters, which rewrites the parsed items into the form Qt expects.
 */
#include "ui/qt/QtDialogs.h"

#include "ui/FileFilter.h"
#include "ui/SaveDialog.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace ui::qt {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The description without a pattern list in parentheses at its end.
QString Words(QString description) {
    description = description.trimmed();
    // Only a parenthesis at the very end counts: "Log files (*.log)" becomes "Log files", while
    // "Old (2) files" stays whole.
    if (description.endsWith(u')')) {
        qsizetype open = description.lastIndexOf(u'(');
        if (open >= 0) description = description.left(open).trimmed();
    }
    return description;
}

}  // namespace

QStringList NameFilters(const std::string& filter) {
    QStringList out;
    for (const TFilterItem& item : ParseFilter(filter)) {
        QStringList patterns;
        for (const std::string& p : item.Patterns) patterns << Q(p);
        // Qt takes the patterns from the parentheses, so an item without any gets one that matches
        // every file.
        if (patterns.isEmpty()) patterns << QStringLiteral("*");
        QString words = Words(Q(item.Description));
        QString list = patterns.join(u' ');
        // "Logs (*.txt)" with the patterns *.log and *.txt becomes "Logs (*.log *.txt)"; when no
        // words are left, the bare pattern list is the filter.
        out << (words.isEmpty() ? list : QStringLiteral("%1 (%2)").arg(words, list));
    }
    return out;
}

void TQtDialogs::MessageBox(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, Q(app_.Title()), Q(text), QMessageBox::Ok, OwnerWidget());
    box.exec();
}

std::optional<std::string> TQtDialogs::InputBox(const std::string& title, const std::string& prompt,
                                                const std::string& defaultValue) {
    QInputDialog dialog(OwnerWidget());
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(Q(title));
    dialog.setLabelText(Q(prompt));
    dialog.setTextValue(Q(defaultValue));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue().toStdString();
}

std::optional<std::string> TQtDialogs::SaveDialog(const TSaveDialog& settings) {
    QFileDialog dialog(OwnerWidget(), Q(settings.Title), Q(settings.InitialDir));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog everywhere: a plain edit box for the name, and no
    // overwrite question, as the program expects.
    dialog.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
    QStringList filters = NameFilters(settings.Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // FilterIndex counts from 1; 0 or a number past the end leaves the choice to Qt.
        int index = settings.FilterIndex - 1;
        if (index >= 0 && index < filters.size()) dialog.selectNameFilter(filters.at(index));
    }
    QString ext = Q(settings.DefaultExt);
    // The suffix is handed over without its dot, ".log" as "log".
    if (ext.startsWith(u'.')) ext.remove(0, 1);
    dialog.setDefaultSuffix(ext);
    if (!settings.FileName.empty()) dialog.selectFile(Q(settings.FileName));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.first().toStdString();
}

}  // namespace ui::qt
