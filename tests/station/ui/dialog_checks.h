// The checks every small dialog's frame gets: title, fixed size, modality
// and the one column of widgets.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QLayout>

inline void expectDialogFrame(const QDialog& d, const QString& title, QSize size, int rows) {
    EXPECT_EQ(d.windowTitle(), title);
    EXPECT_EQ(d.size(), size);
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_TRUE(d.isModal());
    ASSERT_NE(d.layout(), nullptr);
    EXPECT_EQ(d.layout()->contentsMargins(), QMargins(28, 24, 28, 20));
    EXPECT_EQ(d.layout()->spacing(), 14);
    EXPECT_EQ(d.layout()->count(), rows);
}
