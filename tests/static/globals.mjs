// Assigns a top-level binding of the page's scripts (let bindings are not properties of the
// context's global object).
import vm from 'node:vm';

export function setGlobal(page, name, value) {
  page.context.__value = value;
  vm.runInContext(`${name} = __value`, page.context);
}
