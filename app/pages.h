#pragma once
// The web application: its page table and what the host gives it.

#include <string>

#include "engine286/wwwapi.h"

// The pages, in the order of the page table.
const WWWpage* applicationPages();
int applicationPageCount();

// Answers a page that failed with an engine error (its changes are rolled
// back) with an error page, and logs it. A full disk has its own message.
void answerPageFailure(WWWconnection& con, const char* page, const dbException& error);

// The login page (login.htm as the host loaded it at start-up).
void setLoginPageTemplate(const std::string& text);
