from django.db import models

# How many times a Note's repr reached the database.
REPR_QUERIES = []


class Note(models.Model):
    text = models.CharField(max_length=200)

    class Meta:
        app_label = "notes"

    def __repr__(self):
        # A repr that reads the database, as lazy relations in __str__ do.
        count = Note.objects.count()
        REPR_QUERIES.append(count)
        return f"<Note {self.pk} of {count}>"
