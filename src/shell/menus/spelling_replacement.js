// Puts a spelling guess in place of the misspelt word at the caret, as the
// engine's own menu does: the word around a collapsed caret is selected first,
// then the guess is typed over it (so the page sees an input event).
(function (guess) {
  const wordCharacter = /[\p{L}\p{M}\p{N}'\u2019]/u;
  const wordAround = (text, at) => {
    let start = at;
    let end = at;
    while (start > 0 && wordCharacter.test(text[start - 1])) start--;
    while (end < text.length && wordCharacter.test(text[end])) end++;
    return [start, end];
  };
  const field = document.activeElement;
  const isTextControl = field && (field.tagName === 'TEXTAREA' || field.tagName === 'INPUT');
  if (isTextControl) {
    if (field.selectionStart === field.selectionEnd) {
      const [start, end] = wordAround(field.value, field.selectionStart);
      field.setSelectionRange(start, end);
    }
  } else {
    const selection = window.getSelection();
    const node = selection.anchorNode;
    if (selection.isCollapsed && node && node.nodeType === Node.TEXT_NODE) {
      const [start, end] = wordAround(node.data, selection.anchorOffset);
      selection.setBaseAndExtent(node, start, node, end);
    }
  }
  document.execCommand('insertText', false, guess);
})(__GUESS__);
