// Mission navigation sheet.
