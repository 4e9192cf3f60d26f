// What the main window's tests share: every modal box answered OK (and recorded) unless a
// test installs its own responder, and the decks' tests' wait that keeps the event loop
// running (decktest::WaitFor).
#pragma once

#include "DeckTestSupport.h"
#include "VmkDialogs.h"

#include <gtest/gtest.h>

class AnsweredDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearDialogsShownForTests();
        SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });
    }
    void TearDown() override
    {
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
    }
};
