/*
 * 客戶管理系統 (網上版) - script shared by the pages.
 *
 * Plain ES5, no modules: every page loads this file with a <SCRIPT src>
 * before its body, and calls the functions from onLoad.
 */

/*
 * formatTable(id): dresses a list table. The first row holds the column
 * headings; every later row gets the class "odd" or "even" in turn and
 * the class "rowHover" while the mouse is over it (style.css gives the
 * colours), and each of its cells its column's heading as data-label
 * (narrow screens show the rows as cards of labelled lines). A missing
 * table, or one without data rows, is left alone, so the page's other
 * onLoad work still runs.
 */
function formatTable(id) {
  var table, rows, i, j, headings = [];
  if (!document.getElementById) {
    return false;
  }
  table = document.getElementById(id);
  if (!table || !table.rows) {
    return false;
  }
  rows = table.rows;
  if (rows.length > 0) {
    for (j = 0; j < rows[0].cells.length; j++) {
      headings.push(rows[0].cells[j].textContent || rows[0].cells[j].innerText || "");
    }
  }
  for (i = 1; i < rows.length; i++) {
    for (j = 0; j < rows[i].cells.length && j < headings.length; j++) {
      rows[i].cells[j].setAttribute("data-label", headings[j]);
    }
    commonAddClass(rows[i], (i % 2 === 1) ? "odd" : "even");
    rows[i].onmouseover = commonRowOver;
    rows[i].onmouseout = commonRowOut;
  }
  return true;
}

function commonRowOver() {
  commonAddClass(this, "rowHover");
}

function commonRowOut() {
  commonRemoveClass(this, "rowHover");
}

function commonHasClass(element, name) {
  return (" " + element.className + " ").indexOf(" " + name + " ") >= 0;
}

function commonAddClass(element, name) {
  if (!commonHasClass(element, name)) {
    element.className = element.className ? element.className + " " + name : name;
  }
}

function commonRemoveClass(element, name) {
  var parts = element.className.split(" "), kept = [], i;
  for (i = 0; i < parts.length; i++) {
    if (parts[i] !== "" && parts[i] !== name) {
      kept.push(parts[i]);
    }
  }
  element.className = kept.join(" ");
}

/*
 * The close buttons of the error and logout pages call window.close().
 * Browsers refuse to close a window or tab that the user opened, and a
 * frame cannot close at all; the button would then do nothing. So after
 * asking the browser to close, check shortly afterwards and, when the
 * window is still there, show the login page in the whole window
 * instead.
 */
(function () {
  var nativeClose = window.close;
  if (typeof nativeClose !== "function" && typeof nativeClose !== "object") {
    return;
  }
  try {
    window.close = function () {
      try {
        nativeClose.call(window);
      } catch (e) {
        // fall through to the login page below
      }
      window.setTimeout(function () {
        var target = window;
        if (window.closed) {
          return;
        }
        try {
          if (window.top && window.top !== window) {
            target = window.top;
          }
          target.location.href = "?page=login";
        } catch (e2) {
          window.location.href = "?page=login";
        }
      }, 300);
    };
  } catch (e3) {
    // keep the browser's own window.close
  }
})();

/*
 * Every page is dressed when its document has been read:
 *
 * - The work window is the frameset of the menu frame and the main frame.
 *   Its own document carries no script, so the page in the main frame
 *   looks after it: it lays the window out for the screen's width and
 *   marks the menu item the page belongs to. On a narrow screen (a phone)
 *   the two frames become one page: the main frame fills the window, and
 *   a menu button on every page shows the menu across the screen instead;
 *   choosing an item or closing the menu shows the page again.
 *
 * - Confirmations of a deletion put the safe choice first and give it the
 *   focus, so that Enter or a stray tap does not delete.
 */
var commonNarrowScreen = 720;

function commonReady(handler) {
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", handler);
  } else {
    handler();
  }
}

// The top window of the work window when it is this application's, or null.
function commonWorkWindow() {
  try {
    if (window.top !== window.self && window.top.document.getElementsByTagName("frameset").length > 0) {
      return window.top;
    }
  } catch (e) {
    // another site's window
  }
  return null;
}

function commonIsNarrow(win) {
  return (win.innerWidth || win.document.documentElement.clientWidth) <= commonNarrowScreen;
}

// The value of a query-string variable of a link or address.
function commonQueryValue(address, name) {
  var match = new RegExp("[?&]" + name + "=([^&#]*)").exec(address || "");
  return match ? match[1] : "";
}

// The menu item a page belongs to, by its page name: the menu's own page
// names, and the pages reached from them (forms, lists, confirmations).
function commonMenuPage(pageName, links) {
  var i;
  for (i = 0; i < links.length; i++) {
    if (pageName !== "" && commonQueryValue(links[i].getAttribute("href"), "page") === pageName) {
      return pageName;
    }
  }
  if (/^personal/.test(pageName)) {
    return "personalEmployeeForm";
  }
  if (/BasicSetup|CustomerCategory|CustomerLevel|CustomerArea/.test(pageName)) {
    return "updateBasicSetupForm";
  }
  if (/Employee/.test(pageName)) {
    return "searchEmployee";
  }
  if (/CustomerChange/.test(pageName)) {
    return "searchCustomerChange";
  }
  if (/Customer/.test(pageName)) {
    return "searchCustomer";
  }
  return "";
}

// Shows the menu across the work window, or the page.
function commonShowMenu(workWindow, show) {
  var frameset = workWindow.document.getElementsByTagName("frameset")[0];
  if (!frameset) {
    return;
  }
  if (!frameset.getAttribute("data-wide-cols")) {
    frameset.setAttribute("data-wide-cols", frameset.getAttribute("cols") || "200,*");
  }
  if (commonIsNarrow(workWindow)) {
    // One frame at a time, without the border between them.
    frameset.setAttribute("cols", show ? "*,0" : "0,*");
    frameset.setAttribute("frameborder", "0");
    frameset.setAttribute("border", "0");
    commonAddClass(workWindow.document.documentElement, "narrow");
  } else {
    frameset.setAttribute("cols", frameset.getAttribute("data-wide-cols"));
    frameset.removeAttribute("frameborder");
    frameset.removeAttribute("border");
    commonRemoveClass(workWindow.document.documentElement, "narrow");
  }
}

// The menu frame: the current item and, on a narrow screen, a button that
// closes the menu.
function commonDressMenu(menuDoc, workWindow, pageName) {
  var links, i, current, closer;
  if (!menuDoc || !menuDoc.body) {
    return;
  }
  commonAddClass(menuDoc.body, "menu");
  commonAddClass(menuDoc.documentElement, commonIsNarrow(workWindow) ? "narrow" : "wide");
  commonRemoveClass(menuDoc.documentElement, commonIsNarrow(workWindow) ? "wide" : "narrow");
  links = menuDoc.getElementsByTagName("a");
  current = commonMenuPage(pageName, links);
  for (i = 0; i < links.length; i++) {
    if (current !== "" && commonQueryValue(links[i].getAttribute("href"), "page") === current) {
      commonAddClass(links[i], "current");
      links[i].setAttribute("aria-current", "page");
    } else {
      commonRemoveClass(links[i], "current");
      links[i].removeAttribute("aria-current");
    }
  }
  if (!menuDoc.getElementById("menuClose")) {
    closer = menuDoc.createElement("button");
    closer.type = "button";
    closer.id = "menuClose";
    closer.className = "menu-close";
    closer.appendChild(menuDoc.createTextNode("\u2715 \u95dc\u9589\u76ee\u9304")); // ✕ 關閉目錄
    menuDoc.body.insertBefore(closer, menuDoc.body.firstChild);
  }
  menuDoc.getElementById("menuClose").onclick = function () {
    commonShowMenu(workWindow, false);
  };
}

// The page in the main frame looks after the work window.
function commonDressWorkWindow(workWindow) {
  var pageName = commonQueryValue(window.location.search, "page"), toggle,
    menuFrame = workWindow.document.getElementsByName("menu")[0],
    dressMenu = function () {
      try {
        commonDressMenu(menuFrame.contentWindow.document, workWindow, pageName);
      } catch (e) {
        // the menu is not (yet) a page of this site
      }
    };
  commonShowMenu(workWindow, false);
  if (menuFrame) {
    // The latest page of the main frame dresses the menu when it (re)loads.
    menuFrame.onload = dressMenu;
    dressMenu();
  }
  workWindow.onresize = function () {
    commonShowMenu(workWindow, false);
    dressMenu();
    commonMarkNarrow();
  };
  toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "menu-toggle";
  toggle.appendChild(document.createTextNode("\u2630 \u76ee\u9304")); // ☰ 目錄
  toggle.onclick = function () {
    commonShowMenu(workWindow, true);
  };
  document.body.insertBefore(toggle, document.body.firstChild);
  commonMarkNarrow();
}

// class "narrow" on this page while the work window shows it alone.
function commonMarkNarrow() {
  var workWindow = commonWorkWindow();
  if (workWindow && commonIsNarrow(workWindow)) {
    commonAddClass(document.documentElement, "narrow");
  } else {
    commonRemoveClass(document.documentElement, "narrow");
  }
}

// A caption written as text right before its field ("編號: <INPUT>") and
// the field become one label, so that a narrow screen keeps them on one
// line (and a tap on the caption reaches the field).
function commonLabelFields() {
  var controls = document.querySelectorAll("form input, form select"), i, control, caption, label, span;
  for (i = 0; i < controls.length; i++) {
    control = controls[i];
    caption = control.previousSibling;
    if (/^(hidden|button|submit|reset|checkbox|radio|image)$/i.test(control.type) ||
        !caption || caption.nodeType !== 3 || !/^[^<>]{1,12}[:\uff1a]\s*$/.test(caption.nodeValue.replace(/^\s+/, ""))) {
      continue;
    }
    label = document.createElement("label");
    label.className = "field";
    span = document.createElement("span");
    span.className = "field-caption";
    control.parentNode.insertBefore(label, caption);
    span.appendChild(caption);
    label.appendChild(span);
    label.appendChild(control);
  }
}

// Confirmations of a deletion: the safe choice first, and focused.
function commonSafeChoiceFirst() {
  var inputs = document.getElementsByTagName("input"), i, danger = null, safe = null;
  for (i = 0; i < inputs.length; i++) {
    if (inputs[i].value === "\u662f, \u7acb\u5373\u522a\u9664") { // 是, 立即刪除
      danger = inputs[i];
    } else if (danger && inputs[i].type === "button" && !safe) {
      safe = inputs[i];
    }
  }
  if (!danger || !safe) {
    return;
  }
  danger.parentNode.insertBefore(safe, danger);
  safe.focus();
}

commonReady(function () {
  var workWindow, pageName;
  if (!document.body) {
    return;
  }
  commonSafeChoiceFirst();
  commonLabelFields();
  workWindow = commonWorkWindow();
  if (workWindow && window.name === "main") {
    commonDressWorkWindow(workWindow);
  } else if (workWindow && window.name === "menu") {
    try {
      pageName = commonQueryValue(workWindow.frames.main.location.search, "page");
    } catch (e) {
      pageName = "";
    }
    commonDressMenu(document, workWindow, pageName);
  }
});
