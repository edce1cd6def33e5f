/*
 * Constructs an empty list widget that its Qt parent owns.
 */
#include "forms/data_list_box.h"

TDataListBox::TDataListBox(QWidget* parent) : QListWidget(parent) {}
