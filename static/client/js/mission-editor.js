// Mission editor.
